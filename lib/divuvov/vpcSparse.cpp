/*
 * Dynamic and differencing virtual hard disks: the format's footer and cylinder/head/sector rule
 * (shared with fixed disks), the dynamic header, the block allocation table with the blocks'
 * sector bitmaps, and the data path, which hands every piece back to the link by where its data
 * lies and grows the file block by block at its end.
 */
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitvector.h"
#include "descriptor.h"
#include "descriptorKinds.h"
#include "divuVovInt.h"
#include "endianness.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "file.h"
#include "foreignExtentInt.h"
#include "iovector.h"
#include "log.h"
#include "memaligned.h"
#include "objLib.h"
#include "sparseInt.h"
#include "unicode.h"
#include "util.h"
#include "vpcInt.h"

namespace {

#define VPC_PREFIX "DIVUVOV-VPCSPARSE: "

constexpr uint32_t kVpcSparseTypeId = 4;
constexpr uint32_t kOpenHeaderOnly = 0x1;
constexpr uint64_t kSectorSize = 512;
constexpr uint64_t kTwoMiB = 0x200000;
constexpr uint32_t kAdapterBuslogic = 2;

struct VpcSparseExtent;

/* A write that reached a block while the block was being added; issued again afterwards. */
struct VpcWaitingWrite {
  void *parent;
  IOV *iov; /* a copy of the caller's vector: the caller frees its own when rwv returns */
  DiskLinkRequest *request;
  uint64_t block;
  VpcWaitingWrite *next;
};

/* A block being added: the write at the end of the file, then the BAT write. */
struct VpcGrowth {
  VpcSparseExtent *extent;
  DiskLinkRequest *request;
  uint64_t block;
  uint64_t dataBytes;   /* of the request, completed when the BAT is written */
  uint64_t firstSector; /* where the block went: the end of the file before it */
  uint64_t sectors;     /* bitmap and block */
  uint8_t *bitmap;      /* aligned copy */
  uint8_t *zeros;       /* own zeros when the library's buffer is not there */
  uint8_t *batCopy;     /* big-endian, aligned */
  struct iovec *entries;
  uint32_t numEntries;
  uint64_t writeBytes;
  struct iovec batEntry;
  VpcGrowth *next;
};

struct VpcBlockCache {
  uint32_t sectorsPerBlock;
  uint32_t bitmapBytes;
  uint32_t batCount;
  uint32_t *bat; /* host order */
  uint64_t tableOffset;
  GTCache *bitmaps; /* keyed by block */
  VpcWaitingWrite *waiting;
};

struct VpcSparseExtent {
  Extent head;
  uint32_t objHandle;
  char *path;
  char *directory;
  VpcFooter footer;
  VpcDynamicHeader header;
  uint8_t *rawFooter; /* written at the new end whenever the file grows */
  uint64_t capacity;  /* sectors */
  uint64_t endSector; /* where the trailing footer starts */
  uint64_t allocatedSectors;
  bool differencing;
  VpcBlockCache *cache; /* NULL for header-only opens */
  VpcGrowth *growing;
  /* Set when a failed growth could not put the footer back at the end, or a block table write
   * failed: close tries once more and reports what it could not mend. */
  DivuVovError endFailure;
  bool batStale;
  /* The file had no footer at its end (a growth cut short): the end was found from the tables. */
  bool endCut;
  uint64_t tornBytes; /* behind the end sector then */
  /* Table entries that name blocks which never reached the file: read as unallocated. */
  uint32_t staleEntries;
};

/* Opens that may change the file: the only ones that mend what a cut growth left. */
bool MayMend(uint32_t openFlags) {
  return (openFlags & (OPEN_NOIO | OPEN_RDONLY | kOpenHeaderOnly)) == 0;
}

VpcSparseExtent *AsVpc(Extent *extent) {
  return reinterpret_cast<VpcSparseExtent *>(extent);
}

/*
 * Format records.
 */

bool HeaderCookieIsValid(const VpcDynamicHeader *header) {
  return memcmp(header->cookie, "cxsparse", 8) == 0;
}

bool BlockSizeIsValid(uint32_t blockSize) {
  return blockSize == VPC_BLOCK_SIZE_2M || blockSize == VPC_BLOCK_SIZE_512K;
}

/* Footer copy and dynamic header at offset 0; INVAL for a file too small to hold them,
 * INVALIDDISK for headers of another kind. */
DivuVovError LoadHeader(uint32_t handleId, uint8_t *bytes, VpcFooter *footer,
                        VpcDynamicHeader *header, uint64_t *fileSize) {
  DivuVovError error = ForeignExtentFileSize(handleId, fileSize);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  if (*fileSize < VPC_HEADER_LOAD_SIZE) {
    return Fail(DIVUVOV_INVAL);
  }
  error = ForeignExtentReadSync(handleId, 0, bytes, VPC_HEADER_LOAD_SIZE);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  VpcFooterDecode(bytes, footer);
  VpcDynamicHeaderDecode(bytes + VPC_FOOTER_SIZE, header);
  if (!VpcFooterIsOfType(footer, VPC_DISK_TYPE_DYNAMIC, VPC_DISK_TYPE_DIFFERENCING) ||
      !HeaderCookieIsValid(header)) {
    return Fail(DIVUVOV_INVALIDDISK);
  }
  if (!BlockSizeIsValid(header->blockSize)) {
    Log(VPC_PREFIX "%x (%u) is not a valid block size \n", header->blockSize, header->blockSize);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  return Success();
}

/* One's complement of the footer's byte sum, its own checksum field counted as zero. */
bool FooterChecksumIsValid(const uint8_t *bytes) {
  uint32_t sum = 0;
  for (size_t index = 0; index < VPC_FOOTER_SIZE; index++) {
    sum += index >= 64 && index < 68 ? 0 : bytes[index];
  }
  return ~sum == Endian_LoadBE32(bytes + 64);
}

/* Whether a footer is this disk's own: a dynamic or differencing disk's footer of the same kind,
 * size and identity as the copy at the start of the file. A sector of guest data that reads as
 * a footer (of a fixed disk, of another dynamic disk) is none. */
bool IsOwnFooter(const uint8_t *bytes, const VpcFooter &copy) {
  VpcFooter footer = {};
  VpcFooterDecode(bytes, &footer);
  return VpcFooterIsOfType(&footer, VPC_DISK_TYPE_DYNAMIC, VPC_DISK_TYPE_DIFFERENCING) &&
         footer.diskType == copy.diskType && footer.currentSize == copy.currentSize &&
         memcmp(footer.uniqueId, copy.uniqueId, sizeof footer.uniqueId) == 0;
}

/* What the file ends in. */
enum class TrailingFooter { kOwn, kOtherDisk, kFixedDisk, kOtherKind, kNone };

TrailingFooter TrailingFooterKind(uint32_t handleId, uint64_t fileSize, const VpcFooter &copy) {
  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(VPC_FOOTER_SIZE));
  uint64_t footerAt = 0;
  TrailingFooter kind = TrailingFooter::kNone;
  /* A footer stands at a sector's start; the last 511 bytes of a file of another odd size are
   * none. */
  if (DivuVov_IsSuccess(VpcReadTrailingFooter(handleId, fileSize, bytes, &footerAt)) &&
      footerAt % kSectorSize == 0) {
    VpcFooter trailing = {};
    VpcFooterDecode(bytes, &trailing);
    if (IsOwnFooter(bytes, copy)) {
      kind = TrailingFooter::kOwn;
    } else if (VpcFooterIsOfType(&trailing, VPC_DISK_TYPE_DYNAMIC, VPC_DISK_TYPE_DIFFERENCING)) {
      kind = TrailingFooter::kOtherDisk;
    } else if (VpcFooterIsOfType(&trailing, VPC_DISK_TYPE_FIXED, VPC_DISK_TYPE_FIXED) &&
               trailing.currentSize == footerAt && FooterChecksumIsValid(bytes)) {
      /* A fixed disk's footer that tells the size of the data before it: the file is that fixed
       * disk, whatever its data begins with. A guest sector that merely reads as a footer does
       * not tell where it stands. */
      kind = TrailingFooter::kFixedDisk;
    } else if (memcmp(trailing.cookie, "conectix", 8) == 0) {
      kind = TrailingFooter::kOtherKind;
    }
  }
  Aligned_Free(bytes);
  return kind;
}

uint64_t RoundUpToSector(uint64_t bytes) {
  return (bytes + kSectorSize - 1) / kSectorSize * kSectorSize;
}

/* A bitmap as a growth that finished its write left it: its set bits are the one run of sectors
 * the write that added the block covered, within the block. */
bool IsAddedBitmap(const uint8_t *sector, uint64_t sectorsPerBlock) {
  uint32_t runs = 0;
  bool previous = false;
  for (uint64_t bit = 0; bit < kSectorSize * 8; bit++) {
    bool set = ((sector[bit / 8] >> (7 - bit % 8)) & 1) != 0;
    if (set && bit >= sectorsPerBlock) {
      return false;
    }
    runs += set && !previous ? 1 : 0;
    previous = set;
  }
  return runs == 1;
}

bool IsZero(const uint8_t *bytes, size_t count) {
  for (size_t index = 0; index < count; index++) {
    if (bytes[index] != 0) {
      return false;
    }
  }
  return true;
}

/* Bytes of the footer that hold its fields; the rest is reserved. */
constexpr size_t kFooterFieldBytes = 85;

/* A footer or what is left of one: a sector with a footer's cookie, or one that still holds most
 * of the disk's footer fields (a footer damaged in a few bytes). */
bool IsFooterOrItsRemains(const uint8_t *sector, const uint8_t *footerCopy) {
  if (memcmp(sector, "conectix", 8) == 0) {
    return true;
  }
  uint32_t fields = 0;
  uint32_t kept = 0;
  for (size_t index = 0; index < kFooterFieldBytes; index++) {
    if (footerCopy[index] != 0) {
      fields++;
      kept += sector[index] == footerCopy[index] ? 1 : 0;
    }
  }
  return kept * 2 > fields;
}

/* How a file that begins with a sound dynamic disk's footer copy and header ends. */
enum class FileEnd {
  kWhole,     /* in the disk's own footer */
  kCutGrowth, /* in a block that was being added when the growth was cut */
  kRefused,   /* in something else: another disk's data, padding, a damaged footer */
};

struct EndCheck {
  FileEnd kind = FileEnd::kRefused;
  uint64_t endSector = 0;  /* where the disk's footer stands, or goes back */
  uint64_t tornBytes = 0;  /* of a cut growth, behind the end sector */
  std::string endsIn;      /* of a refusal: what the file ends in */
  std::string reason;      /* of a refusal: why it is no growth cut short */
  bool splitShape = false; /* the table names data past the file's end, or cannot be read */
};

std::string Format(const char *format, uint64_t value) {
  char text[160];
  snprintf(text, sizeof text, format, value);
  return text;
}

/* A growth writes the new block where the footer stood (its bitmap, its data, the footer behind
 * it) in one write, and only then the block table. A growth cut short (the process killed, the
 * file system full, the power cut) leaves the file without its footer at the end, its tables
 * naming everything but the block being added, and behind the data they name at most that block
 * and its footer, whose bitmap took the footer's place. A power cut may also have kept the table
 * write and lost part of the block, or the bitmap over the old footer: the one entry that names a
 * block past the file's end then names the old end. Anything else behind the disk's data (its
 * footer, whole or damaged, with padding or another disk's data behind it; more than one block)
 * is no cut growth, and the file must be left as it is. */
EndCheck CheckEnd(uint32_t handleId, const uint8_t *footerCopy, const VpcFooter &copy,
                  const VpcDynamicHeader &header, uint64_t fileSize) {
  EndCheck check;
  TrailingFooter trailing = TrailingFooterKind(handleId, fileSize, copy);
  if (trailing == TrailingFooter::kOwn) {
    check.kind = FileEnd::kWhole;
    check.endSector = (fileSize + 1) / kSectorSize - 1;
    return check;
  }
  check.endsIn = trailing == TrailingFooter::kOtherDisk   ? "another disk's footer"
                 : trailing == TrailingFooter::kFixedDisk ? "the footer of a fixed disk of its size"
                 : trailing == TrailingFooter::kOtherKind ? "the footer of another kind of disk"
                                                          : "no footer";
  if (trailing == TrailingFooter::kFixedDisk) {
    check.reason = "it is a fixed disk whose data begins with a dynamic disk";
    return check;
  }
  uint64_t batBytes = static_cast<uint64_t>(header.maxTableEntries) * 4;
  if (!FooterChecksumIsValid(footerCopy)) {
    check.reason = "the footer's copy at its start is damaged";
    check.splitShape = true;
    return check;
  }
  if (header.tableOffset < VPC_HEADER_LOAD_SIZE || header.tableOffset > fileSize ||
      batBytes > fileSize - header.tableOffset) {
    check.reason = "its block table does not lie within the file";
    check.splitShape = true;
    return check;
  }
  uint64_t end = RoundUpToSector(header.tableOffset + batBytes);
  for (const VpcParentLocator &locator : header.locators) {
    uint64_t dataEnd = locator.platformDataOffset + locator.platformDataLength;
    if (locator.platformCode != 0 && locator.platformDataOffset < fileSize && dataEnd <= fileSize &&
        RoundUpToSector(dataEnd) > end) {
      end = RoundUpToSector(dataEnd);
    }
  }
  size_t bufferBytes = static_cast<size_t>(batBytes < kSectorSize ? kSectorSize : batBytes);
  auto *bat = static_cast<uint8_t *>(Aligned_Malloc(bufferBytes));
  if (batBytes != 0 &&
      DivuVov_IsFailure(ForeignExtentReadSync(handleId, header.tableOffset, bat, batBytes))) {
    Aligned_Free(bat);
    check.reason = "its block table cannot be read";
    check.splitShape = true;
    return check;
  }
  uint64_t sectorsPerBlock = header.blockSize / kSectorSize;
  uint64_t blockBytes = (header.blockSize + kTwoMiB - 1) / kTwoMiB * kSectorSize +
                        static_cast<uint64_t>(header.blockSize);
  for (uint32_t block = 0; block < header.maxTableEntries; block++) {
    uint32_t entry = Endian_LoadBE32(bat + block * 4);
    uint64_t blockEnd = entry * kSectorSize + blockBytes;
    if (entry != VPC_BAT_UNALLOCATED && blockEnd <= fileSize && blockEnd > end) {
      end = blockEnd;
    }
  }
  /* Past the file's end the table may name only the block being added, at the old end. */
  uint32_t pastTheEnd = 0;
  bool pastAtTheEnd = true;
  for (uint32_t block = 0; block < header.maxTableEntries; block++) {
    uint32_t entry = Endian_LoadBE32(bat + block * 4);
    if (entry != VPC_BAT_UNALLOCATED && entry * kSectorSize + blockBytes > fileSize) {
      pastTheEnd++;
      pastAtTheEnd = pastAtTheEnd && entry * kSectorSize == end;
    }
  }
  Aligned_Free(bat);
  if (pastTheEnd > 1 || !pastAtTheEnd) {
    check.reason = "its block table names data beyond the end of the file";
    check.splitShape = true;
    return check;
  }
  uint64_t tail = fileSize - end;
  if (tail < VPC_FOOTER_SIZE - 1) {
    check.reason = pastTheEnd != 0 ? "its block table names data beyond the end of the file"
                                   : "it ends where the data its tables name ends";
    check.splitShape = pastTheEnd != 0;
    return check;
  }
  /* Behind the data the tables name: blocks whose growth wrote them whole but was cut before
   * its table write (each begun by its bitmap, the footer behind it overwritten by the next
   * growth), then the block being added, at most one block and its footer, which begins where
   * the footer stood: not with a footer. Only a power cut that kept the table entry may have
   * left the old footer there. */
  auto *sector = static_cast<uint8_t *>(Aligned_Malloc(kSectorSize));
  for (uint64_t at = end;; at += blockBytes) {
    uint64_t rest = fileSize - at;
    memset(sector, 0, kSectorSize);
    if (DivuVov_IsFailure(ForeignExtentReadSync(
            handleId, at, sector, static_cast<size_t>(rest < kSectorSize ? rest : kSectorSize)))) {
      check.reason = "what lies behind the data its tables name cannot be read";
      break;
    }
    if (rest > blockBytes + VPC_FOOTER_SIZE) {
      if (!IsAddedBitmap(sector, sectorsPerBlock)) {
        check.reason = Format("the %" PRIu64
                              " bytes behind the data its tables name are more than one block "
                              "being added",
                              tail);
        break;
      }
      continue;
    }
    bool oldFooterKept = at == end && pastTheEnd != 0 && IsOwnFooter(sector, copy);
    /* A writer may leave padding between its data and its footer, and the growth puts the block
     * where the footer stood, behind the padding: what begins there is judged. */
    for (uint64_t next = at + kSectorSize; IsZero(sector, kSectorSize) && next < fileSize;
         next += kSectorSize) {
      uint64_t left = fileSize - next;
      memset(sector, 0, kSectorSize);
      if (DivuVov_IsFailure(ForeignExtentReadSync(
              handleId, next, sector,
              static_cast<size_t>(left < kSectorSize ? left : kSectorSize)))) {
        check.reason = "what lies behind the data its tables name cannot be read";
        break;
      }
    }
    if (check.reason.empty() && IsFooterOrItsRemains(sector, footerCopy) && !oldFooterKept) {
      check.reason = Format("the %" PRIu64
                            " bytes behind the data its tables name hold a footer where a block "
                            "being added would begin",
                            tail);
    }
    break;
  }
  Aligned_Free(sector);
  if (!check.reason.empty()) {
    return check;
  }
  check.kind = FileEnd::kCutGrowth;
  check.endSector = end / kSectorSize;
  check.tornBytes = tail;
  return check;
}

/* Why a file is not opened as a dynamic disk; path is NULL where the probe does not know it. */
void LogRefusal(const char *path, const EndCheck &check) {
  char *display = path != nullptr ? DivuVov_DisplayPath(path) : nullptr;
  Log(VPC_PREFIX
      "%s%s%sthe file does not end in the disk's footer (it ends in %s), and it is no "
      "disk cut short while a block was added: %s; the file is left as it is.\n",
      display != nullptr ? "\"" : "", display != nullptr ? display : "",
      display != nullptr ? "\" : " : "", check.endsIn.c_str(), check.reason.c_str());
  free(display);
  if (check.splitShape) {
    Log(VPC_PREFIX "ERROR The VHD specified is a split file. Not supported\n");
  }
}

/*
 * Bitmaps: sector s of a block is bit 7 - s % 8 of byte s / 8.
 */

bool BitIsSet(const uint8_t *bitmap, uint64_t sector) {
  return ((bitmap[sector / 8] >> (7 - sector % 8)) & 1) != 0;
}

void SetBits(uint8_t *bitmap, uint64_t first, uint64_t count) {
  for (uint64_t sector = first; sector < first + count; sector++) {
    bitmap[sector / 8] |= static_cast<uint8_t>(0x80 >> (sector % 8));
  }
}

bool AllBitsSet(const uint8_t *bitmap, uint64_t first, uint64_t count) {
  for (uint64_t sector = first; sector < first + count; sector++) {
    if (!BitIsSet(bitmap, sector)) {
      return false;
    }
  }
  return true;
}

/* Sectors from first on (at most count) whose bits equal the first one's. */
uint64_t RunLength(const uint8_t *bitmap, uint64_t first, uint64_t count, bool *set) {
  bool value = BitIsSet(bitmap, first);
  const uint8_t whole = value ? 0xFF : 0x00;
  uint64_t length = 1;
  while (length < count) {
    uint64_t sector = first + length;
    if (sector % 8 == 0 && count - length >= 8 && bitmap[sector / 8] == whole) {
      length += 8;
      continue;
    }
    if (BitIsSet(bitmap, sector) != value) {
      break;
    }
    length++;
  }
  *set = value;
  return length;
}

/*
 * The block table.
 */

uint64_t BitmapSectors(const VpcBlockCache *cache) {
  return cache->bitmapBytes / kSectorSize;
}

bool BlockIsBeingAdded(const VpcSparseExtent *vpc, uint64_t block) {
  for (const VpcGrowth *growth = vpc->growing; growth != nullptr; growth = growth->next) {
    if (growth->block == block) {
      return true;
    }
  }
  return false;
}

/* The BAT of an open for I/O, checked against the file: a table or a block that does not lie
 * between the header and the trailing footer, or that overlaps the table, is corruption. */
DivuVovError LoadBlockTable(VpcSparseExtent *vpc) {
  const VpcDynamicHeader &header = vpc->header;
  auto *cache = static_cast<VpcBlockCache *>(Util_SafeCalloc(1, sizeof(VpcBlockCache)));
  cache->sectorsPerBlock = header.blockSize / kSectorSize;
  cache->bitmapBytes =
      static_cast<uint32_t>((header.blockSize + kTwoMiB - 1) / kTwoMiB * kSectorSize);
  cache->batCount = header.maxTableEntries;
  cache->tableOffset = header.tableOffset;
  vpc->cache = cache;

  uint64_t dataEnd = vpc->endSector * kSectorSize;
  uint64_t batBytes = static_cast<uint64_t>(cache->batCount) * 4;
  if (dataEnd < VPC_HEADER_LOAD_SIZE || cache->tableOffset < VPC_HEADER_LOAD_SIZE ||
      cache->tableOffset > dataEnd || batBytes > dataEnd - cache->tableOffset) {
    Log(VPC_PREFIX "\"%s\" : the block table (%u entries at %" PRIu64
                   ") does not lie between header and footer.\n",
        vpc->path, cache->batCount, cache->tableOffset);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  if (static_cast<uint64_t>(cache->batCount) * cache->sectorsPerBlock < vpc->head.info.numSectors) {
    Log(VPC_PREFIX "\"%s\" : %u blocks do not cover %" PRIu64 " sectors.\n", vpc->path,
        cache->batCount, vpc->head.info.numSectors);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  size_t bufferBytes = static_cast<size_t>(batBytes < kSectorSize ? kSectorSize : batBytes);
  cache->bat = static_cast<uint32_t *>(Aligned_Malloc(bufferBytes));
  if (batBytes != 0) {
    DivuVovError error =
        ForeignExtentReadSync(vpc->objHandle, cache->tableOffset, cache->bat, batBytes);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  uint64_t tableEnd = cache->tableOffset + batBytes;
  uint64_t blockBytes = cache->bitmapBytes + static_cast<uint64_t>(header.blockSize);
  for (uint32_t block = 0; block < cache->batCount; block++) {
    uint32_t entry = Endian_LoadBE32(&cache->bat[block]);
    cache->bat[block] = entry;
    if (entry == VPC_BAT_UNALLOCATED) {
      continue;
    }
    uint64_t start = entry * kSectorSize;
    uint64_t end = start + blockBytes;
    if (start >= dataEnd && (start - dataEnd) % blockBytes == 0) {
      /* A block added where the footer stands, or behind blocks added with it, whose table
       * entry reached the file and its data did not (the power cut before the file system wrote
       * them): it holds nothing that was ever acknowledged, and reads as never written. */
      Log(VPC_PREFIX
          "\"%s\" : BAT entry %u (sector %u) names a block that never reached the "
          "file; %s.\n",
          vpc->path, block, entry,
          MayMend(vpc->head.info.openFlags) ? "the entry is cleared" : "it is read as unallocated");
      cache->bat[block] = VPC_BAT_UNALLOCATED;
      vpc->staleEntries++;
      continue;
    }
    bool overlapsTable = start < tableEnd && end > cache->tableOffset;
    if (start < VPC_HEADER_LOAD_SIZE || end > dataEnd || overlapsTable) {
      Log(VPC_PREFIX "\"%s\" : BAT entry %u (sector %u) lies outside the data area.\n", vpc->path,
          block, entry);
      return Fail(DIVUVOV_INVALIDDISK);
    }
    vpc->allocatedSectors += blockBytes / kSectorSize;
  }
  cache->bitmaps = GTCacheCreate(cache->batCount, cache->bitmapBytes);
  return Success();
}

void FreeBlockCache(VpcBlockCache *cache) {
  if (cache == nullptr) {
    return;
  }
  while (cache->waiting != nullptr) {
    VpcWaitingWrite *waiting = cache->waiting;
    cache->waiting = waiting->next;
    IOV_Free(waiting->iov);
    free(waiting);
  }
  if (cache->bitmaps != nullptr) {
    GTCacheFree(cache->bitmaps);
  }
  Aligned_Free(cache->bat);
  free(cache);
}

/*
 * Classification (slot 3).
 */

struct VpcIOContext {
  VpcSparseExtent *extent;
  DiskLink *link;
  void *requester;
  DiskLinkRequest *request;
  void *hook;
  uint32_t flags;
};

void Dispatch(const VpcIOContext &context, IOV *iov);

/* Ends the vector (and what is left of it) with an error. */
void FailVector(DiskLinkRequest *request, IOV *iov, DivuVovError error) {
  uint64_t bytes = iov->numBytes;
  IOV_Free(iov);
  DiskLink_RequestDone(request, bytes, static_cast<uint32_t>(error));
}

/* The first sectors of the vector as a vector of their own; the vector itself when it has no
 * more. */
IOV *TakeFront(IOV *iov, uint64_t sectors) {
  return sectors == iov->numSectors ? iov : IOV_Split(iov, sectors, kSectorSize);
}

void HandBack(const VpcIOContext &context, IOV *piece, uint32_t sourceCode) {
  context.link->interface->extentIOToChain(context.link, context.requester, &context.extent->head,
                                           piece, context.request, sourceCode, context.hook,
                                           context.flags);
}

struct VpcBitmapLoad {
  VpcIOContext context;
  IOV *iov; /* waits for the bitmap */
  uint64_t block;
  struct iovec entry;
};

/* The result of a transfer of expected bytes: a short one is an I/O error. */
DivuVovError TransferResult(ObjLibError objError, uint64_t bytes, uint64_t expected) {
  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  if (DivuVov_IsSuccess(error) && bytes != expected) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  return error;
}

/* A bitmap as loaded from the file. One that is the disk's own footer is the old footer a growth
 * put its block over, whose bitmap write a power cut lost while the file's new length and table
 * entry were kept: no sector of the block was written as far as the file knows, and none reads
 * from it (a guest cannot write a bitmap sector, so no true bitmap looks so). */
void TakeLoadedBitmap(const VpcSparseExtent *vpc, uint8_t *bitmap) {
  if (IsOwnFooter(bitmap, vpc->footer)) {
    memset(bitmap, 0, vpc->cache->bitmapBytes);
  }
}

void BitmapLoadDone(void *data, uint32_t /* token */, uint64_t bytes, ObjLibError objError) {
  auto *load = static_cast<VpcBitmapLoad *>(data);
  VpcSparseExtent *vpc = load->context.extent;
  GTCache *bitmaps = vpc->cache->bitmaps;
  uint64_t block = load->block;
  GTCacheUnpin(bitmaps, block);
  DivuVovError error = TransferResult(objError, bytes, load->entry.iov_len);
  VpcIOContext context = load->context;
  IOV *iov = load->iov;
  delete load;
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "\"%s\" : failed to load CM cache entry %d.\n", vpc->path,
        static_cast<int>(block));
    /* The next I/O of the block reads its bitmap again. */
    GTCacheDrop(bitmaps, block);
    FailVector(context.request, iov, error);
  } else {
    TakeLoadedBitmap(vpc, GTCacheGetTableForWrite(bitmaps, block));
    GTCacheSetLoaded(bitmaps, block);
    Dispatch(context, iov);
  }
  GTCacheWakeWaiters(bitmaps, block);
}

void BitmapLoadFill(void *data, uint8_t *buffer) {
  auto *load = static_cast<VpcBitmapLoad *>(data);
  VpcSparseExtent *vpc = load->context.extent;
  VpcBlockCache *cache = vpc->cache;
  GTCachePin(cache->bitmaps, load->block);
  GTCacheClearLoaded(cache->bitmaps, load->block);
  load->entry = {buffer, cache->bitmapBytes};
  ObjLibIORequest request = {};
  request.entries = &load->entry;
  request.numEntries = 1;
  request.isWrite = 0;
  request.offset = cache->bat[load->block] * kSectorSize;
  request.numBytes = cache->bitmapBytes;
  request.completion = BitmapLoadDone;
  request.completionData = load;
  ObjLibError answer = ObjLib_Queue(vpc->objHandle, &request);
  if (answer != OBJLIB_ASYNC) {
    BitmapLoadDone(load, 0, ObjLib_IsSuccess(answer) ? request.numBytes : 0, answer);
  }
}

struct VpcBitmapWaiter {
  VpcIOContext context;
  IOV *iov;
};

void BitmapWaiterWake(void *data) {
  auto *waiter = static_cast<VpcBitmapWaiter *>(data);
  VpcIOContext context = waiter->context;
  IOV *iov = waiter->iov;
  delete waiter;
  Dispatch(context, iov);
}

/* Hands the vector back piece by piece: up to each block end, and within a block whose bitmap is
 * present, by runs of equal bits. Consumes the vector. */
void Dispatch(const VpcIOContext &context, IOV *iov) {
  VpcSparseExtent *vpc = context.extent;
  VpcBlockCache *cache = vpc->cache;
  if (cache == nullptr) {
    FailVector(context.request, iov, Fail(DIVUVOV_NOIO));
    return;
  }
  while (iov->numSectors != 0) {
    uint64_t sector = iov->startSector;
    uint64_t block = sector / cache->sectorsPerBlock;
    uint64_t offset = sector % cache->sectorsPerBlock;
    uint64_t inBlock = cache->sectorsPerBlock - offset;
    if (inBlock > iov->numSectors) {
      inBlock = iov->numSectors;
    }
    if (block >= cache->batCount) {
      Log(VPC_PREFIX "\"%s\" : sector %" PRIu64 " lies beyond the block table.\n", vpc->path,
          sector);
      FailVector(context.request, iov, Fail(DIVUVOV_INVALIDDISK));
      return;
    }
    uint64_t pieceSectors = inBlock;
    uint32_t sourceCode = EXTENT_SOURCE_PARENT;
    if (cache->bat[block] != VPC_BAT_UNALLOCATED) {
      GTCache *bitmaps = cache->bitmaps;
      if (!GTCacheIsPresent(bitmaps, block) || !GTCacheIsLoaded(bitmaps, block)) {
        bool loading = GTCacheIsPresent(bitmaps, block);
        IOV *portion = TakeFront(iov, inBlock);
        bool last = portion == iov;
        if (loading) {
          GTCacheAddWaiter(bitmaps, block, BitmapWaiterWake, new VpcBitmapWaiter{context, portion});
        } else {
          GTCacheFill(bitmaps, block, BitmapLoadFill,
                      new VpcBitmapLoad{context, portion, block, {}});
        }
        if (last) {
          return;
        }
        continue;
      }
      bool set = false;
      pieceSectors = RunLength(GTCacheGetTable(bitmaps, block), offset, inBlock, &set);
      sourceCode = set                 ? EXTENT_SOURCE_THIS
                   : vpc->differencing ? EXTENT_SOURCE_PARENT
                                       : EXTENT_SOURCE_ZEROED;
    }
    IOV *piece = TakeFront(iov, pieceSectors);
    bool last = piece == iov;
    HandBack(context, piece, sourceCode);
    if (last) {
      return;
    }
  }
  IOV_Free(iov);
}

/*
 * Data movement (slot 4).
 */

bool IsNoDataVector(const IOV *iov) {
  return iov->numEntries == 1 && iov->entries[0].iov_base == IOV_NO_DATA_BASE;
}

/* The piece's data at fileSector, in its direction; the completion runs once either way. */
void QueuePiece(VpcSparseExtent *vpc, IOV *piece, uint64_t fileSector, ObjLibCompletion completion,
                void *completionData) {
  ObjLibIORequest io = {};
  io.entries = piece->entries;
  io.numEntries = piece->numEntries;
  io.isWrite = piece->read ? 0 : 1;
  io.offset = fileSector * kSectorSize;
  io.numBytes = piece->numBytes;
  io.completion = completion;
  io.completionData = completionData;
  ObjLibError answer = ObjLib_Queue(vpc->objHandle, &io);
  if (answer != OBJLIB_ASYNC) {
    completion(completionData, 0, 0, answer);
  }
}

void QueueData(VpcSparseExtent *vpc, IOV *piece, DiskLinkRequest *request, uint64_t fileSector) {
  QueuePiece(vpc, piece, fileSector, DiskLink_RequestPieceDone,
             DiskLink_NewRequestPiece(request, piece->numBytes));
}

struct VpcBitmapWrite {
  VpcSparseExtent *extent;
  DiskLinkRequest *request;
  uint64_t block;
  struct iovec entry;
};

void BitmapWriteDone(void *data, uint32_t /* token */, uint64_t bytes, ObjLibError objError) {
  auto *write = static_cast<VpcBitmapWrite *>(data);
  DivuVovError error = TransferResult(objError, bytes, write->entry.iov_len);
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "\"%s\" : Failed to write CM %d. Requested %" PRIu64
                   " byte(s), returned %" PRIu64 " byte(s). %s (%" PRIx64 ").\n",
        write->extent->path, static_cast<int>(write->block),
        static_cast<uint64_t>(write->entry.iov_len), bytes, DivuVov_Err2String(error), error);
  }
  DiskLinkRequest *request = write->request;
  uint64_t length = write->entry.iov_len;
  Aligned_Free(write->entry.iov_base);
  free(write);
  DiskLink_RequestDone(request, length, static_cast<uint32_t>(error));
}

/* The block's bitmap as it is now, at the block's start; the request waits for it too. */
void WriteBitmap(VpcSparseExtent *vpc, DiskLinkRequest *request, uint64_t block) {
  VpcBlockCache *cache = vpc->cache;
  auto *write = static_cast<VpcBitmapWrite *>(Util_SafeCalloc(1, sizeof(VpcBitmapWrite)));
  write->extent = vpc;
  write->request = request;
  write->block = block;
  void *copy = Aligned_Malloc(cache->bitmapBytes);
  memcpy(copy, GTCacheGetTable(cache->bitmaps, block), cache->bitmapBytes);
  write->entry = {copy, cache->bitmapBytes};
  ObjLibIORequest io = {};
  io.entries = &write->entry;
  io.numEntries = 1;
  io.isWrite = 1;
  io.offset = cache->bat[block] * kSectorSize;
  io.numBytes = cache->bitmapBytes;
  io.completion = BitmapWriteDone;
  io.completionData = write;
  ObjLibError answer = ObjLib_Queue(vpc->objHandle, &io);
  if (answer != OBJLIB_ASYNC) {
    BitmapWriteDone(write, 0, 0, answer);
  }
}

/* After a failed growth the file may end in a torn block without a footer: the file is cut one
 * sector behind the end sector and the footer goes back there, so it stays a disk with its old
 * data. The cut comes first and reaches the disk first: a crash between the two leaves the first
 * sector of the torn block at the end, a growth cut short as before; the footer written first
 * would leave the footer with the rest of the block behind it, which is what a disk carrying
 * padding or another disk's data looks like, and no open could mend it. */
void RestoreEnd(VpcSparseExtent *vpc) {
  uint64_t footerAt = vpc->endSector * kSectorSize;
  DivuVovError error =
      DivuVov_MakeErrorFromObjLib(ObjLib_Truncate(vpc->objHandle, footerAt + VPC_FOOTER_SIZE));
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_MakeErrorFromObjLib(ObjLib_Sync(vpc->objHandle));
  }
  if (DivuVov_IsSuccess(error)) {
    error = ForeignExtentWriteSync(vpc->objHandle, footerAt, vpc->rawFooter, VPC_FOOTER_SIZE);
  }
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "\"%s\" : failed to restore the footer after a failed growth: %s (%" PRIx64
                   ").\n",
        vpc->path, DivuVov_Err2String(error), error);
  }
  vpc->endFailure = error;
}

/* The block table as the file holds it: big-endian, in an aligned buffer of *bytes bytes. */
uint8_t *EncodeBlockTable(const VpcBlockCache *cache, size_t *bytes) {
  *bytes = static_cast<size_t>(cache->batCount) * 4;
  auto *copy = static_cast<uint8_t *>(Aligned_Malloc(*bytes < kSectorSize ? kSectorSize : *bytes));
  for (uint32_t index = 0; index < cache->batCount; index++) {
    Endian_StoreBE32(copy + index * 4, cache->bat[index]);
  }
  return copy;
}

/* The whole block table at its place; synchronous. */
DivuVovError WriteBlockTableNow(VpcSparseExtent *vpc) {
  size_t batBytes = 0;
  uint8_t *copy = EncodeBlockTable(vpc->cache, &batBytes);
  DivuVovError error =
      ForeignExtentWriteSync(vpc->objHandle, vpc->cache->tableOffset, copy, batBytes);
  Aligned_Free(copy);
  return error;
}

/* A write under clear bits of an allocated block. The bits are set, and the bitmap written, only
 * once the data is in the file: after a failed write those sectors still read from the parent (or
 * as zeros), not as whatever the file held there. */
struct VpcBitsWrite {
  VpcSparseExtent *extent;
  DiskLinkRequest *request;
  uint64_t block;
  uint64_t first;
  uint64_t count;
  uint64_t numBytes;
};

void BitsDataDone(void *data, uint32_t /* token */, uint64_t bytes, ObjLibError objError) {
  auto *write = static_cast<VpcBitsWrite *>(data);
  VpcSparseExtent *vpc = write->extent;
  VpcBlockCache *cache = vpc->cache;
  DivuVovError error = TransferResult(objError, bytes, write->numBytes);
  GTCacheUnpin(cache->bitmaps, write->block);
  uint64_t done = write->numBytes;
  if (DivuVov_IsSuccess(error)) {
    SetBits(GTCacheGetTableForWrite(cache->bitmaps, write->block), write->first, write->count);
    WriteBitmap(vpc, write->request, write->block);
  } else {
    done += cache->bitmapBytes; /* no bitmap write follows */
  }
  DiskLinkRequest *request = write->request;
  free(write);
  DiskLink_RequestDone(request, done, static_cast<uint32_t>(error));
}

void WriteUnderClearBits(VpcSparseExtent *vpc, IOV *piece, DiskLinkRequest *request, uint64_t block,
                         uint64_t fileSector) {
  VpcBlockCache *cache = vpc->cache;
  auto *write = static_cast<VpcBitsWrite *>(Util_SafeCalloc(1, sizeof(VpcBitsWrite)));
  *write = {vpc,
            request,
            block,
            piece->startSector % cache->sectorsPerBlock,
            piece->numSectors,
            piece->numBytes};
  /* Counted before the data is queued, which may complete at once; the bitmap stays cached
   * until its bits are set. */
  request->outstanding += cache->bitmapBytes;
  GTCachePin(cache->bitmaps, block);
  QueuePiece(vpc, piece, fileSector, BitsDataDone, write);
}

void BlockRWv(VpcSparseExtent *vpc, void *parent, IOV *piece, DiskLinkRequest *request);

/* The block is allocated (or its addition failed): writes that waited for it go again. */
void FinishGrowth(VpcGrowth *growth, DivuVovError error) {
  VpcSparseExtent *vpc = growth->extent;
  VpcBlockCache *cache = vpc->cache;
  for (VpcGrowth **link = &vpc->growing; *link != nullptr; link = &(*link)->next) {
    if (*link == growth) {
      *link = growth->next;
      break;
    }
  }
  VpcWaitingWrite *ready = nullptr;
  VpcWaitingWrite **readyTail = &ready;
  for (VpcWaitingWrite **link = &cache->waiting; *link != nullptr;) {
    VpcWaitingWrite *waiting = *link;
    if (waiting->block == growth->block) {
      *link = waiting->next;
      waiting->next = nullptr;
      *readyTail = waiting;
      readyTail = &waiting->next;
    } else {
      link = &waiting->next;
    }
  }
  DiskLinkRequest *request = growth->request;
  uint64_t dataBytes = growth->dataBytes;
  Aligned_Free(growth->bitmap);
  Aligned_Free(growth->batCopy);
  free(growth->zeros);
  free(growth->entries);
  free(growth);
  while (ready != nullptr) {
    VpcWaitingWrite *waiting = ready;
    ready = waiting->next;
    BlockRWv(vpc, waiting->parent, waiting->iov, waiting->request);
    IOV_Free(waiting->iov);
    free(waiting);
  }
  DiskLink_RequestDone(request, dataBytes, static_cast<uint32_t>(error));
}

void BatWriteDone(void *data, uint32_t /* token */, uint64_t bytes, ObjLibError objError) {
  auto *growth = static_cast<VpcGrowth *>(data);
  DivuVovError error = TransferResult(objError, bytes, growth->batEntry.iov_len);
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "\"%s\" : failed to write BAT to VHD disk. %" PRIu64
                   " byte(s) processed. %s (%" PRIx64 ").\n",
        growth->extent->path, bytes, DivuVov_Err2String(error), error);
    /* The block is in the file but not in its table: the next growth or close writes it. */
    growth->extent->batStale = true;
  } else {
    growth->extent->batStale = false;
  }
  FinishGrowth(growth, error);
}

/* A growth the file system took only in part: the rest is written once more, and either goes in
 * or tells why not (the file-size limit, a full file system), which the writer then hears. */
DivuVovError WriteGrowthRest(VpcGrowth *growth, uint64_t done) {
  uint64_t rest = growth->writeBytes - done;
  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(static_cast<size_t>(rest)));
  uint64_t skip = done;
  uint64_t at = 0;
  for (uint32_t index = 0; index < growth->numEntries; index++) {
    const struct iovec &entry = growth->entries[index];
    if (skip >= entry.iov_len) {
      skip -= entry.iov_len;
      continue;
    }
    memcpy(bytes + at, static_cast<const uint8_t *>(entry.iov_base) + skip, entry.iov_len - skip);
    at += entry.iov_len - skip;
    skip = 0;
  }
  uint64_t end = growth->firstSector * kSectorSize + growth->writeBytes;
  DivuVovError error = ForeignExtentWriteSync(growth->extent->objHandle, end - rest, bytes, rest);
  Aligned_Free(bytes);
  uint64_t fileSize = 0;
  if (DivuVov_IsSuccess(error) &&
      (DivuVov_IsFailure(ForeignExtentFileSize(growth->extent->objHandle, &fileSize)) ||
       fileSize < end)) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  return error;
}

void GrowthWriteDone(void *data, uint32_t /* token */, uint64_t bytes, ObjLibError objError) {
  auto *growth = static_cast<VpcGrowth *>(data);
  VpcSparseExtent *vpc = growth->extent;
  VpcBlockCache *cache = vpc->cache;
  DivuVovError error = DivuVov_MakeErrorFromObjLib(objError);
  if (DivuVov_IsSuccess(error) && bytes < growth->writeBytes) {
    error = WriteGrowthRest(growth, bytes);
  } else if (DivuVov_IsSuccess(error) && bytes != growth->writeBytes) {
    error = DivuVov_MakeErrorFromErrno(EIO);
  }
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "\"%s\" : failed to grow disk: %s (%" PRIx64 ").\n", vpc->path,
        DivuVov_Err2String(error), error);
    /* The block stays unallocated; the end goes back unless another block went behind it (whose
     * own write puts a footer behind it). */
    cache->bat[growth->block] = VPC_BAT_UNALLOCATED;
    GTCacheDrop(cache->bitmaps, growth->block);
    if (vpc->endSector == growth->firstSector + growth->sectors) {
      vpc->endSector = growth->firstSector;
      vpc->allocatedSectors -= growth->sectors;
      RestoreEnd(vpc);
    }
    FinishGrowth(growth, error);
    return;
  }
  size_t batBytes = 0;
  growth->batCopy = EncodeBlockTable(cache, &batBytes);
  growth->batEntry = {growth->batCopy, batBytes};
  ObjLibIORequest io = {};
  io.entries = &growth->batEntry;
  io.numEntries = 1;
  io.isWrite = 1;
  io.offset = cache->tableOffset;
  io.numBytes = batBytes;
  io.completion = BatWriteDone;
  io.completionData = growth;
  ObjLibError answer = ObjLib_Queue(vpc->objHandle, &io);
  if (answer != OBJLIB_ASYNC) {
    BatWriteDone(growth, 0, 0, answer);
  }
}

struct BitmapSeed {
  uint64_t first;
  uint64_t count;
};

void SeedBitmap(void *data, uint8_t *bitmap) {
  const auto *seed = static_cast<const BitmapSeed *>(data);
  SetBits(bitmap, seed->first, seed->count);
}

/* A write into an unallocated block: the block goes at the end of the file in one write of its
 * bitmap, the data with zeros around it, and the footer behind it; then the BAT is written. */
void GrowBlock(VpcSparseExtent *vpc, IOV *piece, DiskLinkRequest *request, uint64_t block) {
  VpcBlockCache *cache = vpc->cache;
  uint64_t offset = piece->startSector % cache->sectorsPerBlock;
  uint64_t sectors = BitmapSectors(cache) + cache->sectorsPerBlock;
  if (vpc->endSector >= VPC_BAT_UNALLOCATED) {
    Log(VPC_PREFIX "\"%s\" : failed to grow disk: %s (%" PRIx64 ").\n", vpc->path,
        "the file has reached the largest size the block table can address",
        static_cast<uint64_t>(DIVUVOV_NOSPACE));
    DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_NOSPACE);
    return;
  }
  auto *growth = static_cast<VpcGrowth *>(Util_SafeCalloc(1, sizeof(VpcGrowth)));
  growth->extent = vpc;
  growth->request = request;
  growth->block = block;
  growth->dataBytes = piece->numBytes;
  growth->firstSector = vpc->endSector;
  growth->sectors = sectors;

  BitmapSeed seed = {offset, piece->numSectors};
  GTCacheDrop(cache->bitmaps, block);
  GTCacheFill(cache->bitmaps, block, SeedBitmap, &seed);
  GTCacheSetLoaded(cache->bitmaps, block);
  growth->bitmap = static_cast<uint8_t *>(Aligned_Malloc(cache->bitmapBytes));
  memcpy(growth->bitmap, GTCacheGetTable(cache->bitmaps, block), cache->bitmapBytes);

  cache->bat[block] = static_cast<uint32_t>(vpc->endSector);
  vpc->endSector += sectors;
  vpc->allocatedSectors += sectors;
  growth->next = vpc->growing;
  vpc->growing = growth;

  const void *zeros = DivuVovGetZeroBuffer();
  if (zeros == nullptr) {
    growth->zeros = static_cast<uint8_t *>(
        Util_SafeCalloc(cache->sectorsPerBlock, static_cast<size_t>(kSectorSize)));
    zeros = growth->zeros;
  }
  uint64_t before = offset * kSectorSize;
  uint64_t after = (cache->sectorsPerBlock - offset - piece->numSectors) * kSectorSize;
  growth->entries =
      static_cast<struct iovec *>(Util_SafeCalloc(piece->numEntries + 4, sizeof(struct iovec)));
  uint32_t count = 0;
  growth->entries[count++] = {growth->bitmap, cache->bitmapBytes};
  if (before != 0) {
    growth->entries[count++] = {const_cast<void *>(zeros), before};
  }
  for (uint32_t index = 0; index < piece->numEntries; index++) {
    growth->entries[count++] = piece->entries[index];
  }
  if (after != 0) {
    growth->entries[count++] = {const_cast<void *>(zeros), after};
  }
  growth->entries[count++] = {vpc->rawFooter, VPC_FOOTER_SIZE};
  growth->numEntries = count;
  growth->writeBytes = cache->bitmapBytes + before + piece->numBytes + after + VPC_FOOTER_SIZE;

  ObjLibIORequest io = {};
  io.entries = growth->entries;
  io.numEntries = count;
  io.isWrite = 1;
  io.offset = growth->firstSector * kSectorSize;
  io.numBytes = growth->writeBytes;
  io.completion = GrowthWriteDone;
  io.completionData = growth;
  ObjLibError answer = ObjLib_Queue(vpc->objHandle, &io);
  if (answer != OBJLIB_ASYNC) {
    GrowthWriteDone(growth, 0, 0, answer);
  }
}

/* A piece within one block. */
void BlockRWv(VpcSparseExtent *vpc, void *parent, IOV *piece, DiskLinkRequest *request) {
  VpcBlockCache *cache = vpc->cache;
  uint64_t block = piece->startSector / cache->sectorsPerBlock;
  uint64_t offset = piece->startSector % cache->sectorsPerBlock;
  if (block >= cache->batCount) {
    DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_INVALIDDISK);
    return;
  }
  if (BlockIsBeingAdded(vpc, block)) {
    auto *waiting = static_cast<VpcWaitingWrite *>(Util_SafeCalloc(1, sizeof(VpcWaitingWrite)));
    waiting->parent = parent;
    waiting->iov = IOV_Duplicate(piece);
    waiting->request = request;
    waiting->block = block;
    VpcWaitingWrite **tail = &cache->waiting;
    while (*tail != nullptr) {
      tail = &(*tail)->next;
    }
    *tail = waiting;
    return;
  }
  uint32_t entry = cache->bat[block];
  if (entry == VPC_BAT_UNALLOCATED) {
    if (piece->read) {
      /* Not handed here by the classification; nothing of this block is in the file. */
      IOV_Zero(piece);
      DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_SUCCESS);
      return;
    }
    GrowBlock(vpc, piece, request, block);
    return;
  }
  uint64_t fileSector = entry + BitmapSectors(cache) + offset;
  if (piece->read) {
    QueueData(vpc, piece, request, fileSector);
    return;
  }
  GTCache *bitmaps = cache->bitmaps;
  if (!GTCacheIsPresent(bitmaps, block) || !GTCacheIsLoaded(bitmaps, block)) {
    Log(VPC_PREFIX "\"%s\" : write to block %" PRIu64 " before its bitmap was loaded.\n", vpc->path,
        block);
    DiskLink_RequestDone(request, piece->numBytes, DIVUVOV_INVAL);
    return;
  }
  if (AllBitsSet(GTCacheGetTable(bitmaps, block), offset, piece->numSectors)) {
    QueueData(vpc, piece, request, fileSector);
    return;
  }
  WriteUnderClearBits(vpc, piece, request, block, fileSector);
}

/* What a growth cut short left, as the open found it. A read-only open leaves the file as it is
 * and reads what the tables name. A writable open first puts the footer back at the end of the
 * data the tables name and cuts off the torn block behind it; then it clears the table entries
 * that name blocks which never reached the file, and syncs that, before any growth can put a
 * block where such an entry points: a crash inside that growth must not leave the old entry
 * naming the new block. In this order a crash at any step leaves a file the next open mends: the
 * entry naming the old end is what shows a kept old footer to be a growth cut short, and a stale
 * entry in a file that ends in its footer is cleared as well. */
DivuVovError MendCutGrowth(VpcSparseExtent *vpc, uint32_t openFlags) {
  if (!vpc->endCut && vpc->staleEntries == 0) {
    return Success();
  }
  char *display = DivuVov_DisplayPath(vpc->path);
  if (!MayMend(openFlags)) {
    if (vpc->endCut) {
      Log(VPC_PREFIX "\"%s\" : a block being added was cut short: the %" PRIu64
                     " byte(s) behind sector %" PRIu64
                     " hold no block of the disk; the file is left as it is.\n",
          display, vpc->tornBytes, vpc->endSector);
    }
    free(display);
    return Success();
  }
  if (vpc->endCut) {
    Log(VPC_PREFIX "\"%s\" : a block being added was cut short: the %" PRIu64
                   " byte(s) behind sector %" PRIu64
                   " are cut off and the footer is put back there.\n",
        display, vpc->tornBytes, vpc->endSector);
    RestoreEnd(vpc);
    if (DivuVov_IsSuccess(vpc->endFailure)) {
      vpc->endCut = false;
      ObjLib_Sync(vpc->objHandle);
    }
  }
  DivuVovError error = Success();
  if (vpc->staleEntries != 0) {
    error = WriteBlockTableNow(vpc);
    if (DivuVov_IsSuccess(error)) {
      error = DivuVov_MakeErrorFromObjLib(ObjLib_Sync(vpc->objHandle));
    }
    if (DivuVov_IsFailure(error)) {
      Log(VPC_PREFIX
          "\"%s\" : failed to clear the block table entries that name blocks which "
          "never reached the file: %s (%" PRIx64 ").\n",
          display, DivuVov_Err2String(error), error);
    }
  }
  free(display);
  return error;
}

/*
 * Slots.
 */

DivuVovError VpcSparseExtentOpen(const ExtentLineInfo *info, const char *line,
                                 const char *directory, size_t extraBytes,
                                 CryptoSectorKey * /* key */, Extent **extentOut) {
  *extentOut = nullptr;
  std::string name;
  const char *failureText = "";
  DivuVovError error = ForeignExtentLineFileName(line, &name, &failureText);
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_PREFIX, line, "parse", error, failureText);
    return error;
  }
  std::string path = ForeignExtentJoinPath(name, directory);
  uint32_t handleId = 0;
  error =
      ForeignExtentOpenObject(VPC_PREFIX, path.c_str(), info->openFlags, &handleId, &failureText);
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_PREFIX, path.c_str(), "open", error, failureText);
    return error;
  }
  auto *vpc =
      AsVpc(ExtentAllocate(sizeof(VpcSparseExtent), &vpcSparseExtentInterface, info, extraBytes));
  vpc->objHandle = handleId;
  vpc->path = Util_SafeStrdup(path.c_str());
  vpc->directory = Util_SafeStrdup(directory != nullptr ? directory : "");
  vpc->rawFooter = static_cast<uint8_t *>(Aligned_Malloc(VPC_FOOTER_SIZE));

  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(VPC_HEADER_LOAD_SIZE));
  uint64_t fileSize = 0;
  error = LoadHeader(handleId, bytes, &vpc->footer, &vpc->header, &fileSize);
  if (DivuVov_IsFailure(error)) {
    error = Fail(DIVUVOV_INVALIDDISK);
    failureText = "Failed to load header.";
  } else {
    memcpy(vpc->rawFooter, bytes, VPC_FOOTER_SIZE);
    EndCheck check = CheckEnd(handleId, bytes, vpc->footer, vpc->header, fileSize);
    vpc->endSector = check.endSector;
    vpc->endCut = check.kind == FileEnd::kCutGrowth;
    vpc->tornBytes = check.tornBytes;
    if (check.kind == FileEnd::kRefused) {
      LogRefusal(path.c_str(), check);
      error = Fail(DIVUVOV_INVALIDDISK);
      failureText = "No footer at the end of the file.";
    }
    vpc->capacity = vpc->footer.currentSize / kSectorSize;
    vpc->differencing = vpc->footer.diskType == VPC_DISK_TYPE_DIFFERENCING;
    if (vpc->head.info.numSectors == 0) {
      vpc->head.info.numSectors = vpc->capacity;
    }
    if (DivuVov_IsSuccess(error) && (info->openFlags & kOpenHeaderOnly) == 0) {
      error = LoadBlockTable(vpc);
      if (DivuVov_IsFailure(error)) {
        failureText = "Reading VpcSparseCacheClumpTable Failed.";
      }
    }
    if (DivuVov_IsSuccess(error) && vpc->cache != nullptr) {
      error = MendCutGrowth(vpc, info->openFlags);
      if (DivuVov_IsFailure(error)) {
        failureText = "Failed to mend a growth cut short.";
      }
    }
  }
  Aligned_Free(bytes);
  if (DivuVov_IsFailure(error)) {
    ForeignExtentLogFailure(VPC_PREFIX, path.c_str(), "open", error, failureText);
    vpcSparseExtentInterface.close(&vpc->head);
    return error;
  }
  *extentOut = &vpc->head;
  return Success();
}

DivuVovError VpcSparseExtentClose(Extent *extent) {
  VpcSparseExtent *vpc = AsVpc(extent);
  DivuVovError result = Success();
  /* What a failed growth left unmended gets one more try; what still fails is reported. */
  if (vpc->objHandle != 0 && DivuVov_IsFailure(vpc->endFailure)) {
    RestoreEnd(vpc);
    result = vpc->endFailure;
  }
  if (vpc->objHandle != 0 && vpc->cache != nullptr && vpc->batStale) {
    DivuVovError error = WriteBlockTableNow(vpc);
    if (DivuVov_IsFailure(error)) {
      Log(VPC_PREFIX "\"%s\" : failed to write BAT to VHD disk at close. %s (%" PRIx64 ").\n",
          vpc->path, DivuVov_Err2String(error), error);
      result = error;
    }
  }
  if (vpc->objHandle != 0) {
    uint32_t handleId = vpc->objHandle;
    ObjLibError error = ObjLib_Close(&handleId);
    if (!ObjLib_IsSuccess(error)) {
      Log("DIVUVOV-VPCSPARSE:%s: Failed to close objhandle %d: %s (%" PRIx64 ")\n",
          "VpcSparseExtentClose", static_cast<int>(vpc->objHandle), ObjLib_Err2String(error),
          error);
      result = DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                                 static_cast<uint32_t>(error >> 32));
    }
  }
  FreeBlockCache(vpc->cache);
  Aligned_Free(vpc->rawFooter);
  free(vpc->path);
  free(vpc->directory);
  free(vpc);
  return result;
}

DivuVovError VpcSparseExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                                    DiskLinkRequest *request, void *hook, uint32_t flags) {
  VpcIOContext context = {AsVpc(extent), link, requester, request, hook, flags};
  Dispatch(context, iov);
  return Async();
}

DivuVovError VpcSparseExtentRWv(Extent *extent, void *parent, IOV *iov, DiskLinkRequest *request) {
  VpcSparseExtent *vpc = AsVpc(extent);
  if (vpc->cache == nullptr) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_NOIO);
    return Async();
  }
  if (IsNoDataVector(iov)) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_SUCCESS);
    return Async();
  }
  /* The caller frees its vector when this returns: pieces split off it are freed here. */
  uint32_t sectorsPerBlock = vpc->cache->sectorsPerBlock;
  while (iov->numSectors != 0) {
    uint64_t inBlock = sectorsPerBlock - iov->startSector % sectorsPerBlock;
    if (inBlock >= iov->numSectors) {
      BlockRWv(vpc, parent, iov, request);
      break;
    }
    IOV *piece = IOV_Split(iov, inBlock, kSectorSize);
    BlockRWv(vpc, parent, piece, request);
    IOV_Free(piece);
  }
  return Async();
}

DivuVovError VpcSparseExtentGetInfo(Extent *extent, ExtentInfo **info) {
  VpcSparseExtent *vpc = AsVpc(extent);
  DivuVovError error = ExtentNewInfo(extent, vpc->path, Util_SafeStrdup(vpc->path), vpc->capacity,
                                     kVpcSparseTypeId, info);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  uint64_t sectorsPerBlock = vpc->header.blockSize / kSectorSize;
  (*info)->grainSize = sectorsPerBlock < 128 ? sectorsPerBlock : 128;
  return error;
}

DivuVovError VpcSparseExtentSetFileName(Extent *extent, const char *fileName) {
  VpcSparseExtent *vpc = AsVpc(extent);
  if (fileName != nullptr && strcmp(fileName, vpc->path) != 0) {
    free(vpc->path);
    vpc->path = Util_SafeStrdup(fileName);
  }
  return Success();
}

/* Whether bytes of the file that a locator names hold something else the disk names: its
 * footer's copy and header, its block table or a block. A locator whose data lies past the file's
 * end names a block's data once the disk has grown there; such bytes are never locator data, so
 * the parent found stays the one found before the growth. */
bool OverlapsDiskData(VpcSparseExtent *vpc, uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  if (end < offset || offset < VPC_HEADER_LOAD_SIZE) {
    return true;
  }
  const uint64_t tableOffset = vpc->header.tableOffset;
  const uint32_t entries = vpc->header.maxTableEntries;
  const uint64_t tableBytes = static_cast<uint64_t>(entries) * 4;
  if (offset < tableOffset + tableBytes && end > tableOffset) {
    return true;
  }
  /* A header-only open keeps no table: it is read for the judgement, which must be the same. */
  const bool cached = vpc->cache != nullptr;
  uint32_t *bat = cached ? vpc->cache->bat : nullptr;
  if (!cached && entries != 0) {
    bat = static_cast<uint32_t *>(Aligned_Malloc(static_cast<size_t>(tableBytes)));
    if (DivuVov_IsFailure(ForeignExtentReadSync(vpc->objHandle, tableOffset, bat, tableBytes))) {
      Aligned_Free(bat);
      return true;
    }
  }
  const uint64_t blockBytes = (vpc->header.blockSize + kTwoMiB - 1) / kTwoMiB * kSectorSize +
                              static_cast<uint64_t>(vpc->header.blockSize);
  bool overlaps = false;
  for (uint32_t block = 0; block < entries && !overlaps; block++) {
    const uint32_t entry =
        cached ? bat[block] : Endian_LoadBE32(reinterpret_cast<const uint8_t *>(&bat[block]));
    const uint64_t start = entry * kSectorSize;
    overlaps = entry != VPC_BAT_UNALLOCATED && offset < start + blockBytes && end > start;
  }
  if (!cached) {
    Aligned_Free(bat);
  }
  return overlaps;
}

/* Locator data that reads: at most 4096 bytes, even, in bytes of its own, and valid UTF-16LE
 * text that is not empty. */
bool ReadLocator(VpcSparseExtent *vpc, const VpcParentLocator &locator, std::string *text) {
  uint32_t length = locator.platformDataLength;
  if (length == 0 || length > VPC_MAX_LOCATOR_BYTES || length % 2 != 0 ||
      OverlapsDiskData(vpc, locator.platformDataOffset, length)) {
    return false;
  }
  std::string bytes(length, '\0');
  if (DivuVov_IsFailure(ForeignExtentReadSync(vpc->objHandle, locator.platformDataOffset,
                                              bytes.data(), length)) ||
      !Unicode_IsBufferValid(bytes.data(), length, STRING_ENCODING_UTF16_LE)) {
    return false;
  }
  char *converted = Unicode_AllocWithLength(bytes.data(), length, STRING_ENCODING_UTF16_LE);
  if (converted == nullptr) {
    return false;
  }
  *text = converted;
  Unicode_Free(converted);
  return !text->empty();
}

/* Locators hold Windows paths: backslashes separate their directories here too. */
void UseSlashes(std::string *text) {
  std::replace(text->begin(), text->end(), '\\', '/');
}

/* A path on a drive letter or a network share, which names nothing on this host. */
bool IsWindowsOnlyPath(const std::string &text) {
  bool drive = text.size() >= 2 && isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  return drive || text.starts_with("\\\\") || text.starts_with("//");
}

/* The parent's file name: the first relative locator, else the last absolute one before a locator
 * failed to read, else the parent's unicode name; NULL without a valid parent name. An absolute
 * locator on a drive or share is passed over, so the relative one (or the name) serves. */
char *ParentFileName(VpcSparseExtent *vpc) {
  const uint8_t *name = vpc->header.parentUnicodeName;
  size_t length = 0;
  while (length + 1 < sizeof vpc->header.parentUnicodeName &&
         (name[length] != 0 || name[length + 1] != 0)) {
    length += 2;
  }
  if (length == 0 ||
      !Unicode_IsBufferValid(name, static_cast<ssize_t>(length), STRING_ENCODING_UTF16_BE)) {
    return nullptr;
  }
  std::string absolute;
  for (const VpcParentLocator &locator : vpc->header.locators) {
    if (locator.platformCode != VPC_LOCATOR_W2RU && locator.platformCode != VPC_LOCATOR_W2KU) {
      continue;
    }
    std::string text;
    if (!ReadLocator(vpc, locator, &text)) {
      break;
    }
    if (locator.platformCode == VPC_LOCATOR_W2KU && IsWindowsOnlyPath(text)) {
      continue;
    }
    UseSlashes(&text);
    if (locator.platformCode == VPC_LOCATOR_W2RU) {
      while (text.starts_with("./")) {
        text.erase(0, 2);
      }
      char *directory = nullptr;
      File_GetPathName(vpc->path, &directory, nullptr);
      char *joined = File_PathJoin(directory != nullptr ? directory : "", text.c_str());
      free(directory);
      return joined;
    }
    absolute = text;
  }
  if (!absolute.empty()) {
    return Util_SafeStrdup(absolute.c_str());
  }
  return Unicode_AllocWithLength(name, static_cast<ssize_t>(length), STRING_ENCODING_UTF16_BE);
}

/* Disk content may not send the open of a parent to another host or a plugin. */
bool NamesRemoteFile(const char *name) {
  if (strstr(name, "://") != nullptr) {
    return true;
  }
  const char *at = strchr(name, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

DivuVovError VpcSparseExtentGetLegacyInfo(Extent *extent, ExtentLegacyInfo **infoOut) {
  VpcSparseExtent *vpc = AsVpc(extent);
  *infoOut = nullptr;
  auto *info = static_cast<ExtentLegacyInfo *>(Util_SafeCalloc(1, sizeof(ExtentLegacyInfo)));
  info->memberCount = 1;
  info->memberIndex = 0;
  info->capacity = vpc->capacity;
  info->largestMemberSize = vpc->capacity;
  info->CID = 1;
  info->toolsVersion = 1;
  info->virtualHWVersion = 9;
  info->adapterType = kAdapterBuslogic;
  info->hasParent = vpc->differencing;
  if (!vpc->differencing) {
    VpcComputeGeometry(vpc->capacity, &info->cylinders, &info->heads, &info->sectors);
  } else {
    info->parentFileName = ParentFileName(vpc);
    if (info->parentFileName != nullptr && NamesRemoteFile(info->parentFileName)) {
      char *display = DivuVov_DisplayPath(info->parentFileName);
      Log(VPC_PREFIX "\"%s\" : the parent \"%s\" is not a local file; refused.\n", vpc->path,
          display);
      free(display);
      DescriptorFreeLegacyInfo(info);
      return Fail(DIVUVOV_INVALIDDISK);
    }
  }
  *infoOut = info;
  return Success();
}

uint8_t VpcSparseExtentWaitForIO(Extent *extent) {
  return static_cast<uint8_t>(ObjLib_Wait(AsVpc(extent)->objHandle, nullptr, nullptr));
}

/* Writes must reach the file when the disk is flushed: the file is synced. */
DivuVovError VpcSparseExtentSync(Extent *extent) {
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(AsVpc(extent)->objHandle));
}

DivuVovError VpcSparseExtentSetCachingMode(Extent *extent, uint32_t mode) {
  VpcSparseExtent *vpc = AsVpc(extent);
  if (vpc->objHandle == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  if (mode == 2 || mode == 3) {
    ObjLib_ForceSyncMode(vpc->objHandle, mode == 3);
  }
  return Success();
}

/* Reads a block's bitmap into the cache now, for callers outside the data path. */
DivuVovError LoadBitmapNow(VpcSparseExtent *vpc, uint64_t block) {
  VpcBlockCache *cache = vpc->cache;
  if (GTCacheIsPresent(cache->bitmaps, block)) {
    return GTCacheIsLoaded(cache->bitmaps, block) ? Success() : Fail(DIVUVOV_INVAL);
  }
  struct Target {
    uint8_t *buffer;
  } target = {nullptr};
  GTCacheFill(
      cache->bitmaps, block,
      [](void *data, uint8_t *buffer) { static_cast<Target *>(data)->buffer = buffer; }, &target);
  DivuVovError error = ForeignExtentReadSync(vpc->objHandle, cache->bat[block] * kSectorSize,
                                             target.buffer, cache->bitmapBytes);
  if (DivuVov_IsFailure(error)) {
    GTCacheDrop(cache->bitmaps, block);
    return error;
  }
  TakeLoadedBitmap(vpc, target.buffer);
  GTCacheSetLoaded(cache->bitmaps, block);
  return Success();
}

DivuVovError VpcSparseExtentGetAllocatedChunks(Extent *extent, uint64_t chunkSectors,
                                               uint64_t startSector, uint64_t numSectors,
                                               uint32_t /* word */, BitVector *chunks,
                                               uint64_t *out) {
  VpcSparseExtent *vpc = AsVpc(extent);
  VpcBlockCache *cache = vpc->cache;
  if (cache == nullptr || chunkSectors == 0) {
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t numChunks = (numSectors + chunkSectors - 1) / chunkSectors;
  if (numChunks > chunks->numBits || startSector > UINT64_MAX - numSectors) {
    return Fail(DIVUVOV_INVAL);
  }
  uint64_t end = startSector + numSectors;
  uint64_t sector = startSector;
  while (sector < end) {
    uint64_t block = sector / cache->sectorsPerBlock;
    uint64_t blockEnd = (block + 1) * cache->sectorsPerBlock;
    uint64_t stop = blockEnd < end ? blockEnd : end;
    if (block >= cache->batCount) {
      return Fail(DIVUVOV_INVALIDDISK);
    }
    if (cache->bat[block] != VPC_BAT_UNALLOCATED) {
      DivuVovError error = LoadBitmapNow(vpc, block);
      if (DivuVov_IsFailure(error)) {
        return error;
      }
      const uint8_t *bitmap = GTCacheGetTable(cache->bitmaps, block);
      uint64_t blockStart = block * cache->sectorsPerBlock;
      for (uint64_t at = sector; at < stop; at++) {
        if (BitIsSet(bitmap, at - blockStart)) {
          BitVector_Set(chunks, static_cast<uint32_t>((at - startSector) / chunkSectors));
        }
      }
    }
    sector = stop;
  }
  *out = 0;
  return Success();
}

DivuVovError VpcSparseExtentGetSpaceInfo(Extent *extent, ExtentSpaceInfo *space) {
  VpcSparseExtent *vpc = AsVpc(extent);
  uint64_t fileSize = 0;
  DivuVovError error = ForeignExtentFileSize(vpc->objHandle, &fileSize);
  if (DivuVov_IsFailure(error)) {
    Log(VPC_PREFIX "Failed to calculate extent size : %s (%" PRIx64 ")\n",
        DivuVov_Err2String(error), error);
    return error;
  }
  space->sizeBytes = fileSize;
  space->allocatedBytes = fileSize;
  space->usedBytes = fileSize;
  return Success();
}

DivuVovError VpcSparseExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  VpcSparseExtent *vpc = AsVpc(extent);
  return ForeignExtentGetFileInfo(vpc->objHandle, vpc->path, info);
}

}  // namespace

/*
 * The footer and the geometry rule.
 */

void VpcFooterDecode(const uint8_t *bytes, VpcFooter *footer) {
  memcpy(footer->cookie, bytes, 8);
  footer->features = Endian_LoadBE32(bytes + 8);
  footer->fileFormatVersion = Endian_LoadBE32(bytes + 12);
  footer->dataOffset = Endian_LoadBE64(bytes + 16);
  footer->timeStamp = Endian_LoadBE32(bytes + 24);
  memcpy(footer->creatorApplication, bytes + 28, 4);
  footer->creatorVersion = Endian_LoadBE32(bytes + 32);
  footer->creatorHostOS = Endian_LoadBE32(bytes + 36);
  footer->originalSize = Endian_LoadBE64(bytes + 40);
  footer->currentSize = Endian_LoadBE64(bytes + 48);
  footer->diskGeometry = Endian_LoadBE32(bytes + 56);
  footer->diskType = Endian_LoadBE32(bytes + 60);
  footer->checksum = Endian_LoadBE32(bytes + 64);
  memcpy(footer->uniqueId, bytes + 68, 16);
  footer->savedState = bytes[84];
}

void VpcDynamicHeaderDecode(const uint8_t *bytes, VpcDynamicHeader *header) {
  memcpy(header->cookie, bytes, 8);
  header->dataOffset = Endian_LoadBE64(bytes + 8);
  header->tableOffset = Endian_LoadBE64(bytes + 16);
  header->headerVersion = Endian_LoadBE32(bytes + 24);
  header->maxTableEntries = Endian_LoadBE32(bytes + 28);
  header->blockSize = Endian_LoadBE32(bytes + 32);
  header->checksum = Endian_LoadBE32(bytes + 36);
  memcpy(header->parentUniqueId, bytes + 40, 16);
  header->parentTimeStamp = Endian_LoadBE32(bytes + 56);
  memcpy(header->parentUnicodeName, bytes + 64, sizeof header->parentUnicodeName);
  for (uint32_t index = 0; index < VPC_NUM_LOCATORS; index++) {
    const uint8_t *entry = bytes + 576 + index * 24;
    VpcParentLocator &locator = header->locators[index];
    locator.platformCode = Endian_LoadBE32(entry);
    locator.platformDataSpace = Endian_LoadBE32(entry + 4);
    locator.platformDataLength = Endian_LoadBE32(entry + 8);
    locator.reserved = Endian_LoadBE32(entry + 12);
    locator.platformDataOffset = Endian_LoadBE64(entry + 16);
  }
}

bool VpcFooterIsOfType(const VpcFooter *footer, uint32_t typeA, uint32_t typeB) {
  return memcmp(footer->cookie, "conectix", 8) == 0 &&
         (footer->diskType == typeA || footer->diskType == typeB);
}

DivuVovError VpcReadTrailingFooter(uint32_t handleId, uint64_t fileSize,
                                   uint8_t bytes[VPC_FOOTER_SIZE], uint64_t *footerOffset) {
  if (fileSize < VPC_FOOTER_SIZE) {
    return Fail(DIVUVOV_INVAL);
  }
  size_t length = fileSize % kSectorSize == 0 ? VPC_FOOTER_SIZE : VPC_FOOTER_SIZE - 1;
  uint64_t offset = fileSize - length;
  memset(bytes, 0, VPC_FOOTER_SIZE);
  if (footerOffset != nullptr) {
    *footerOffset = offset;
  }
  return ForeignExtentReadSync(handleId, offset, bytes, length);
}

void VpcComputeGeometry(uint64_t totalSectors, uint32_t *cylinders, uint32_t *heads,
                        uint32_t *sectorsPerTrack) {
  constexpr uint64_t kLargest = 65535ull * 16 * 255;
  constexpr uint64_t kLargestAt63 = 65535ull * 16 * 63 - 1;
  uint64_t total = totalSectors > kLargest ? kLargest : totalSectors;
  uint64_t sectors = 0;
  uint64_t headCount = 0;
  uint64_t cylinderTimesHeads = 0;
  if (total > kLargestAt63) {
    sectors = 255;
    headCount = 16;
    cylinderTimesHeads = total / sectors;
  } else {
    sectors = 17;
    cylinderTimesHeads = total / sectors;
    headCount = (cylinderTimesHeads + 1023) / 1024;
    if (headCount < 4) {
      headCount = 4;
    }
    if (cylinderTimesHeads >= headCount * 1024 || headCount > 16) {
      sectors = 31;
      headCount = 16;
      cylinderTimesHeads = total / sectors;
    }
    if (cylinderTimesHeads >= headCount * 1024) {
      sectors = 63;
      headCount = 16;
      cylinderTimesHeads = total / sectors;
    }
  }
  *cylinders = static_cast<uint32_t>(cylinderTimesHeads / headCount);
  *heads = static_cast<uint32_t>(headCount);
  *sectorsPerTrack = static_cast<uint32_t>(sectors);
}

bool VpcSparseExtentProbe(uint32_t handleId) {
  auto *bytes = static_cast<uint8_t *>(Aligned_Malloc(VPC_HEADER_LOAD_SIZE));
  VpcFooter footer = {};
  auto *header = static_cast<VpcDynamicHeader *>(Util_SafeCalloc(1, sizeof(VpcDynamicHeader)));
  uint64_t fileSize = 0;
  bool accepted = DivuVov_IsSuccess(LoadHeader(handleId, bytes, &footer, header, &fileSize));
  if (accepted) {
    EndCheck check = CheckEnd(handleId, bytes, footer, *header, fileSize);
    if (check.kind == FileEnd::kRefused) {
      LogRefusal(nullptr, check);
      accepted = false;
    }
  }
  free(header);
  Aligned_Free(bytes);
  return accepted;
}

const ExtentInterface vpcSparseExtentInterface = {
    .name = "vpcSparse",
    .open = VpcSparseExtentOpen,
    .close = VpcSparseExtentClose,
    .queueIO = VpcSparseExtentQueueIO,
    .rwv = VpcSparseExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = VpcSparseExtentGetInfo,
    .setFileName = VpcSparseExtentSetFileName,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = VpcSparseExtentGetLegacyInfo,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = VpcSparseExtentWaitForIO,
    .setCachingMode = VpcSparseExtentSetCachingMode,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = VpcSparseExtentGetAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = VpcSparseExtentSync,
    .getSpaceInfo = VpcSparseExtentGetSpaceInfo,
    .getFileInfo = VpcSparseExtentGetFileInfo,
    .unimplemented = nullptr,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
