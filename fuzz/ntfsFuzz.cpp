/*
 * The NTFS allocation reader over a disk in memory: primary partition table, boot sector, file
 * records with their fix-ups, attribute lists, data runs, the volume bitmap, the page-file
 * look-up through the root index, and the chunk bitmap built from it.
 *
 * Input: one byte of settings, then the disk's sectors. Bit 0 removes the page file; bits 4-7
 * pick the chunk size (2^(n mod 12) sectors) of the chunk bitmap.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "endianness.h"
#include "fsUtil.h"
#include "fuzzTarget.h"

namespace {

// Runs the partition and NTFS reader over a disk held in memory and checks its results against one
// another. Run wraps the input in a MemDisk, whose Read is the callback behind the reader's disk
// access. The partition list is built first, and the page-file look-up, the record read and the
// chunk bitmap all work from it. Read refuses a range past the last sector and pads a partial last
// sector with zeros. Builder lays out a small volume for the seeds, whose cluster numbers have to
// agree between its records, its bitmap and its index.
struct MemDisk {
  const uint8_t *data;
  size_t size;
  uint64_t sectors;

  static bool Read(void *context, uint64_t start, uint64_t count, void *buffer) {
    const MemDisk *disk = static_cast<const MemDisk *>(context);
    // Subtracting after the first test cannot wrap, whereas start + count could for huge values.
    if (start > disk->sectors || count > disk->sectors - start) {
      return false;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    // Clearing first supplies the padding: with 700 bytes of data, sector 1 gets 188 bytes and 324
    // zeros.
    memset(out, 0, count * 512);
    const uint64_t offset = start * 512;
    if (offset < disk->size) {
      memcpy(out, disk->data + offset, std::min<uint64_t>(count * 512, disk->size - offset));
    }
    return true;
  }
};

// Frees the whole list from its head, so the loops can walk the plain pointer while this owner
// covers each way out of Run.
struct ListDeleter {
  void operator()(FsUtilPartition *list) const { FsUtil_FreePartitionList(list); }
};

void SetUp() {}

bool Run(const uint8_t *data, size_t size) {
  if (size < 1) {
    return false;
  }
  const uint8_t settings = data[0];
  MemDisk disk{data + 1, size - 1, (size - 1 + 511) / 512};
  FsUtilPartition *raw = nullptr;
  if (!FsUtil_GetPartitionInfoEx(MemDisk::Read, &disk, (settings & 1) != 0, &raw)) {
    return false;
  }
  std::unique_ptr<FsUtilPartition, ListDeleter> list(raw);
  bool anyBitmap = false;
  const FsUtilPartition *previous = nullptr;
  for (const FsUtilPartition *p = raw; p != nullptr; p = p->next) {
    FUZZ_CHECK(FsUtil_PartitionLength(p) != 0);
    FUZZ_CHECK(previous == nullptr || FsUtil_PartitionStart(previous) <= FsUtil_PartitionStart(p));
    previous = p;
    if (p->bitmap == nullptr) {
      continue;
    }
    anyBitmap = true;
    // A partition with a bitmap passed the boot checks and its MFT runs stay on the volume.
    FUZZ_CHECK(FsUtil_PartitionType(p) == 7 && p->mftRuns != nullptr);
    // Whole clusters only; sectors left over at the end of the partition belong to none.
    const uint64_t clusters = FsUtil_PartitionLength(p) / p->boot.sectorsPerCluster;
    for (const FsUtilRun *run = p->mftRuns->first; run != nullptr; run = run->next) {
      FUZZ_CHECK(run->length != 0 && run->lcn < clusters && run->length <= clusters - run->lcn);
    }
    // Starts as null and is freed below whether or not the look-up succeeds.
    FsUtilRunList *runs = nullptr;
    if (FsUtil_GetFileBlocks(MemDisk::Read, &disk, p, "pagefile.sys", &runs) == FSUTIL_OK) {
      FUZZ_CHECK(runs != nullptr && runs->first != nullptr);
      for (const FsUtilRun *run = runs->first; run != nullptr; run = run->next) {
        FUZZ_CHECK(run->lcn < clusters && run->length <= clusters - run->lcn);
        // With the page file removed, its clusters read as free.
        for (uint64_t c = run->lcn; (settings & 1) != 0 && c < run->lcn + run->length; c++) {
          // Cluster c is bit c % 8 of byte c / 8, so cluster 50 is bit 2 of byte 6. Clusters past
          // the bitmap's end have no bit to test.
          FUZZ_CHECK(c / 8 >= p->bitmapLength || ((p->bitmap[c / 8] >> (c % 8)) & 1) == 0);
        }
      }
    }
    FsUtil_FreeRunList(runs);
    uint8_t *record = nullptr;
    // Record 5 is the root folder on an NTFS volume.
    if (FsUtil_GetMftEntry(MemDisk::Read, &disk, p, 5, &record) == FSUTIL_OK) {
      FUZZ_CHECK(strncasecmp(reinterpret_cast<const char *>(record), "FILE", 4) == 0);
    }
    free(record);
  }

  // A chunk is left set only when every sector of it is free.
  const uint64_t chunkSectors = 1ULL << ((settings >> 4) % 12);
  // At least one sector, so that an empty disk still gives a bitmap of one chunk.
  const uint64_t capacity = std::max<uint64_t>(disk.sectors, 1);
  // Rounds up to cover a partial last chunk. The shift count wraps at 12, so a high nibble of 12
  // means one sector again. A seed's 128 sectors make 16 chunks with settings 0x30 and one chunk
  // with 0x71.
  const uint64_t numChunks = (capacity + chunkSectors - 1) / chunkSectors;
  // Bounds the bitmap at about a million bits; a larger disk skips this check.
  if (numChunks <= (1u << 20)) {
    BitVector *chunks = BitVector_Alloc(static_cast<uint32_t>(numChunks));
    FUZZ_CHECK(chunks != nullptr);
    // All chunks start as free, because the call below clears the used ones.
    BitVector_SetRange(chunks, 0, chunks->numBits);
    FsUtil_ClearUsedChunks(raw, capacity, chunkSectors, chunks);
    for (uint32_t i = 0; i < chunks->numBits; i++) {
      if ((chunks->words[i / 32] >> (i % 32) & 1) != 0) {
        // The last chunk may reach past the disk, so the walk stops at the capacity.
        for (uint64_t s = i * chunkSectors; s < std::min(capacity, (i + 1) * chunkSectors); s++) {
          FUZZ_CHECK(!FsUtil_IsChildDiskSectorAllocated(raw, s));
        }
      }
    }
    BitVector_Free(chunks);
  }
  return anyBitmap;
}

/*
 * A small NTFS volume made by code: 512-byte clusters, 1024-byte file records, $MFT, $Volume,
 * the root folder (an index root and one index block), $Bitmap, "pagefile.sys.old" and
 * "pagefile.sys", behind a primary partition entry.
 */
class Builder {
 public:
  // Cluster n lies at disk sector 2 + n. The file table takes clusters 4 to 23 (ten records of two
  // clusters), the volume bitmap 24, the index block 26 and 27, the page file 30 to 35 and 40 to
  // 43, and the older file 50 and 51.
  static constexpr uint32_t kStart = 2;
  static constexpr uint32_t kClusters = 126;
  static constexpr uint32_t kMftCluster = 4;
  static constexpr uint32_t kRecords = 10;

  Builder() : disk_((kStart + kClusters) * 512, 0) {}

  std::string Build(uint8_t settings, uint32_t clustersPerRecordByte = 0xF6) {
    uint8_t *mbr = disk_.data();
    uint8_t *entry = mbr + 0x1BE;
    entry[4] = 7;
    Endian_StoreLE32(entry + 8, kStart);
    Endian_StoreLE32(entry + 12, kClusters);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    uint8_t *boot = Cluster(0);
    memcpy(boot + 3, "NTFS    ", 8);
    Endian_StoreLE16(boot + 0x0B, 512);
    boot[0x0D] = 1;
    boot[0x15] = 0xF8;
    // One less than the partition, as NTFS keeps the last sector outside the volume for the spare
    // boot sector.
    Endian_StoreLE64(boot + 0x28, kClusters - 1);
    Endian_StoreLE64(boot + 0x30, kMftCluster);
    Endian_StoreLE64(boot + 0x38, 2);
    // As a signed byte 0xF6 is -10, meaning records of 2^10 = 1024 bytes; a value of 2 means two
    // clusters, which is the same size here.
    boot[0x40] = static_cast<uint8_t>(clustersPerRecordByte);
    boot[0x44] = 2;
    Endian_StoreLE64(boot + 0x48, 0x1234ABCD5678EF01ULL);
    boot[510] = 0x55;
    boot[511] = 0xAA;

    // The table's own run must match where Record puts its records.
    Record(0, {NonResident(0x80, {{kRecords * 2, kMftCluster}})});
    std::vector<uint8_t> version(12, 0);
    version[8] = 3;
    version[9] = 1;
    Record(3, {Resident(0x70, version)});
    Record(5, {Resident(0x90, IndexRoot()), NonResident(0xA0, {{2, 26}})});
    Record(6, {NonResident(0x80, {{1, 24}})});
    Record(7, {NonResident(0x80, {{2, 50}})});
    // Two separate runs, so the reader has to apply a relative offset: the second is stored as +10
    // from cluster 30.
    Record(8, {NonResident(0x80, {{6, 30}, {4, 40}})});
    IndexBlock(26);
    uint8_t *bitmap = Cluster(24);
    for (uint32_t c : Used()) {
      bitmap[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    }
    std::string bytes(1, static_cast<char>(settings));
    bytes.append(reinterpret_cast<const char *>(disk_.data()), disk_.size());
    return bytes;
  }

 private:
  using Attribute = std::vector<uint8_t>;

  static std::vector<uint32_t> Used() {
    std::vector<uint32_t> used;
    for (uint32_t c = 0; c < 28; c++) used.push_back(c);
    // Wider than the page file: clusters 36 to 39, 44 and 45 belong to no file and stay used when
    // the page file is removed.
    for (uint32_t c = 30; c < 46; c++) used.push_back(c);
    used.push_back(50);
    used.push_back(51);
    return used;
  }

  // disk_ gets its full size in the constructor and does not grow, so these pointers stay good
  // while Build runs.
  uint8_t *Cluster(uint64_t n) { return disk_.data() + (kStart + n) * 512; }

  static Attribute Resident(uint32_t type, const std::vector<uint8_t> &value) {
    // The value starts after a 24-byte head and is padded to 8 bytes: the 12-byte version gives an
    // attribute of 40, with 12 stored as the value's length.
    Attribute a(24 + ((value.size() + 7) & ~size_t{7}), 0);
    Endian_StoreLE32(a.data(), type);
    Endian_StoreLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
    Endian_StoreLE32(a.data() + 16, static_cast<uint32_t>(value.size()));
    Endian_StoreLE16(a.data() + 20, 24);
    memcpy(a.data() + 24, value.data(), value.size());
    return a;
  }

  /* Runs given as {length, absolute cluster}; offsets are stored relative (two bytes). */
  static Attribute NonResident(uint32_t type,
                               const std::vector<std::pair<uint32_t, int64_t>> &runs) {
    std::vector<uint8_t> coded;
    int64_t lcn = 0;
    uint64_t total = 0;
    for (const auto &[length, cluster] : runs) {
      const int64_t delta = cluster - lcn;
      // One length byte and two offset bytes follow, so a run holds at most 255 clusters. The page
      // file codes as 21 06 1E 00, 21 04 0A 00, then the closing 00.
      coded.push_back(0x21);
      coded.push_back(static_cast<uint8_t>(length));
      coded.push_back(static_cast<uint8_t>(delta));
      coded.push_back(static_cast<uint8_t>(delta >> 8));
      lcn = cluster;
      total += length;
    }
    coded.push_back(0);
    Attribute a(64 + ((coded.size() + 7) & ~size_t{7}), 0);
    Endian_StoreLE32(a.data(), type);
    Endian_StoreLE32(a.data() + 4, static_cast<uint32_t>(a.size()));
    a[8] = 1;
    Endian_StoreLE16(a.data() + 10, 64);
    // The last cluster's number within the file, counted from zero: 9 for the page file's ten
    // clusters.
    Endian_StoreLE64(a.data() + 24, total - 1);
    Endian_StoreLE16(a.data() + 32, 64);
    Endian_StoreLE64(a.data() + 40, total * 512);
    Endian_StoreLE64(a.data() + 48, total * 512);
    Endian_StoreLE64(a.data() + 56, total * 512);
    memcpy(a.data() + 64, coded.data(), coded.size());
    return a;
  }

  static std::vector<uint8_t> IndexEntry(uint64_t record, const std::u16string &name) {
    // A 16-byte entry head, 66 bytes of fixed name fields, then two bytes per character, rounded
    // up to 8. "PageFile.sys" takes 106 bytes, padded to 112.
    std::vector<uint8_t> e((82 + 2 * name.size() + 7) & ~size_t{7}, 0);
    // The top 16 bits hold sequence number 1, the one Record stores at offset 16.
    Endian_StoreLE64(e.data(), record | (1ULL << 48));
    Endian_StoreLE16(e.data() + 8, static_cast<uint16_t>(e.size()));
    Endian_StoreLE16(e.data() + 10, static_cast<uint16_t>(66 + 2 * name.size()));
    Endian_StoreLE64(e.data() + 16, 5 | (5ULL << 48));
    e[80] = static_cast<uint8_t>(name.size());
    e[81] = 1;
    for (size_t i = 0; i < name.size(); i++) {
      Endian_StoreLE16(e.data() + 82 + 2 * i, name[i]);
    }
    return e;
  }

  // An entry without a name; flag 2 marks the end of a node's entries.
  static std::vector<uint8_t> LastEntry() {
    std::vector<uint8_t> e(16, 0);
    Endian_StoreLE16(e.data() + 8, 16);
    Endian_StoreLE16(e.data() + 12, 2);
    return e;
  }

  static std::vector<uint8_t> IndexRoot() {
    // Begins with the name Run looks up but is longer, so a match on the prefix alone would pick
    // record 7.
    std::vector<uint8_t> entries = IndexEntry(7, u"pagefile.sys.old");
    std::vector<uint8_t> last = LastEntry();
    entries.insert(entries.end(), last.begin(), last.end());
    std::vector<uint8_t> value(32, 0);
    Endian_StoreLE32(value.data(), 0x30);
    Endian_StoreLE32(value.data() + 4, 1);
    Endian_StoreLE32(value.data() + 8, 1024);
    value[12] = 2;
    // Offsets count from the node header at byte 16, so 16 here points at byte 32, where the
    // entries are appended.
    Endian_StoreLE32(value.data() + 16, 16);
    Endian_StoreLE32(value.data() + 20, static_cast<uint32_t>(16 + entries.size()));
    Endian_StoreLE32(value.data() + 24, static_cast<uint32_t>(16 + entries.size()));
    // Says the index continues in index blocks; the page file is listed there and not in the root.
    value[28] = 1;
    value.insert(value.end(), entries.begin(), entries.end());
    return value;
  }

  /* The update sequence: number 1 at the end of every sector, the saved words in the array. */
  static void Protect(uint8_t *block, uint32_t usaOffset) {
    Endian_StoreLE16(block + 4, static_cast<uint16_t>(usaOffset));
    // Three words: the number itself and one saved word for each of the two sectors.
    Endian_StoreLE16(block + 6, 3);
    Endian_StoreLE16(block + usaOffset, 1);
    for (uint32_t i = 1; i < 3; i++) {
      // The real last two bytes are saved before the number overwrites them, so Protect has to
      // come after all other writes to the block.
      memcpy(block + usaOffset + 2 * i, block + 512 * i - 2, 2);
      Endian_StoreLE16(block + 512 * i - 2, 1);
    }
  }

  void IndexBlock(uint32_t cluster) {
    uint8_t *block = Cluster(cluster);
    memcpy(block, "INDX", 4);
    // Spelled in another case than the name Run asks for, so finding it takes a comparison that
    // ignores case.
    std::vector<uint8_t> entries = IndexEntry(8, u"PageFile.sys");
    std::vector<uint8_t> last = LastEntry();
    entries.insert(entries.end(), last.begin(), last.end());
    // Counted from the node header at byte 24, which puts the entries at byte 64, clear of the
    // update sequence at 40 to 45.
    Endian_StoreLE32(block + 24, 40);
    Endian_StoreLE32(block + 28, static_cast<uint32_t>(40 + entries.size()));
    Endian_StoreLE32(block + 32, 1024 - 24);
    memcpy(block + 64, entries.data(), entries.size());
    Protect(block, 40);
  }

  // Writes record n into its two clusters, so record 8 starts at cluster 20. The attributes have
  // to fit in 1024 bytes with the end marker, as pos is not checked. They start at 56, just past
  // the update sequence at 48 to 53.
  void Record(uint32_t n, const std::vector<Attribute> &attributes) {
    uint8_t *record = Cluster(kMftCluster + 2 * n);
    memcpy(record, "FILE", 4);
    Endian_StoreLE16(record + 16, 1);
    Endian_StoreLE16(record + 20, 56);
    Endian_StoreLE16(record + 22, 1);
    uint32_t pos = 56;
    for (const Attribute &a : attributes) {
      memcpy(record + pos, a.data(), a.size());
      pos += static_cast<uint32_t>(a.size());
    }
    Endian_StoreLE32(record + pos, 0xFFFFFFFF);
    Endian_StoreLE32(record + 24, pos + 8);
    Endian_StoreLE32(record + 28, 1024);
    Protect(record, 48);
  }

  std::vector<uint8_t> disk_;
};

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  // Page file removed, chunks of one sector; the next seed keeps the page file and uses chunks of
  // 8.
  seeds.push_back(Builder().Build(0x01));
  seeds.push_back(Builder().Build(0x30));
  seeds.push_back(Builder().Build(0x71, 2));  // records of two clusters
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("ntfs", SetUp, Run, Seeds)
