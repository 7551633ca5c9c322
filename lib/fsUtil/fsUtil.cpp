/*
 * NTFS allocation reading: see fsUtil.h. Every length and offset taken from the disk is checked
 * against the buffer or partition it refers to before it is used.
 */
#include "fsUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "divuVov.h"
#include "divuVovError.h"
#include "endianness.h"
#include "log.h"

namespace {

// Finds out which sectors of a disk are in use by reading the partition table and, for NTFS
// partitions, the volume's own cluster bitmap. FsUtil_GetPartitionInfoEx builds a list sorted by
// start sector; for each NTFS entry it validates the boot sector, finds the MFT's runs, checks the
// version and loads the bitmap, and each step needs the results of the one before. File records
// are fetched by number, searched for attributes, and their run lists decoded into cluster
// extents. The sector queries then work from that list alone, and a partition without a bitmap
// counts as wholly in use.
constexpr uint32_t kSector = 512;
constexpr uint8_t kNtfsType = 7;
constexpr uint64_t kMftRecordMft = 0;
constexpr uint64_t kMftRecordVolume = 3;
constexpr uint64_t kMftRecordRoot = 5;
constexpr uint64_t kMftRecordBitmap = 6;
constexpr uint32_t kAttrList = 0x20;
constexpr uint32_t kAttrVolumeInfo = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
// Upper bound for both file records and index blocks, so a size read from the disk cannot ask for
// an arbitrarily large buffer.
constexpr uint32_t kMaxRecordSize = 64 * 1024;
// A file reference keeps the record number in its low 48 bits and a sequence number in the high
// 16, so this limit minus one is also the mask for the number.
constexpr uint64_t kRecordNumberLimit = 1ULL << 48;
// Partition entries store 32-bit sector numbers. Sectors from this limit on are reported as in
// use, even when a partition's start plus length reaches past it.
constexpr uint64_t kSectorLimit = 1ULL << 32;

// Borrowed pointers only. During setup, partition is the same object that is being filled in, so a
// field stored by one step is at once visible to the next through this struct.
struct Volume {
  FsUtilSectorReader reader;
  void *disk;
  const FsUtilPartition *partition;
};

// Zero until ReadBoot has read the boot sector, and possibly still zero if it refused the volume.
// Code that divides by it must first know that ReadBoot succeeded; a non-NULL mftRuns or bitmap is
// proof of that.
uint32_t SectorsPerCluster(const FsUtilPartition *p) {
  return p->boot.sectorsPerCluster;
}

uint64_t ClusterBytes(const FsUtilPartition *p) {
  return static_cast<uint64_t>(SectorsPerCluster(p)) * kSector;
}

/* Clusters of the partition, as far as the partition-table entry reaches. */
uint64_t VolumeClusters(const FsUtilPartition *p) {
  // Rounds down, so a trailing partial cluster does not count: 1003 sectors at 8 per cluster give
  // 125 clusters.
  return FsUtil_PartitionLength(p) / SectorsPerCluster(p);
}

// Zeroed memory is a valid empty list. It comes from calloc because FsUtil_FreeRunList releases
// both the list and its runs with free.
FsUtilRunList *NewRunList() {
  return static_cast<FsUtilRunList *>(calloc(1, sizeof(FsUtilRunList)));
}

// Adds at the tail to keep runs in virtual cluster order. totalLength grows with each run and so
// is also the next virtual cluster expected, which GetDataRuns checks before it appends more. On
// failure the list is unchanged.
bool AppendRun(FsUtilRunList *runs, uint64_t vcn, uint64_t lcn, uint32_t length) {
  FsUtilRun *run = static_cast<FsUtilRun *>(calloc(1, sizeof(FsUtilRun)));
  if (run == nullptr) {
    return false;
  }
  run->vcn = vcn;
  run->lcn = lcn;
  run->length = length;
  if (runs->last == nullptr) {
    runs->first = run;
  } else {
    runs->last->next = run;
  }
  runs->last = run;
  runs->totalLength += length;
  return true;
}

/* Reads a little-endian value of size bytes (1 to 8); signed values are sign-extended. */
uint64_t LoadLE(const uint8_t *bytes, uint32_t size, bool isSigned) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < size; i++) {
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  // Fills the upper bytes with ones when the top bit of the last byte is set: the single byte 0xF0
  // becomes -16. Eight-byte values are left out because they are already full width and a shift by
  // 64 is undefined.
  if (isSigned && size < 8 && (bytes[size - 1] & 0x80) != 0) {
    value |= ~0ULL << (8 * size);
  }
  return value;
}

/*
 * Decodes the run list of the non-resident attribute at attr (attrLength bytes) and appends its
 * runs to runs. Every run must lie inside the volume, and the attribute's first virtual cluster
 * must continue what runs already holds.
 */
bool GetDataRuns(const FsUtilPartition *p, const uint8_t *attr, uint32_t attrLength,
                 FsUtilRunList *runs) {
  static const char *fn = "FsUtilGetDataRuns";
  // Byte 8 is the non-resident flag; a resident attribute holds its value in place and has no
  // runs. The minimum of 34 bytes makes the run list offset at byte 32 readable.
  if (attrLength < 34 || attr[8] == 0) {
    Log("%s: attribute is resident or too short.\n", fn);
    return false;
  }
  int64_t startVcn = static_cast<int64_t>(Endian_LoadLE64(attr + 16));
  if (startVcn < 0) {
    Log("%s: Negative start VCN found.\n", fn);
    return false;
  }
  // An attribute may be split into pieces held by several records. If the first piece covered
  // clusters 0 to 99, totalLength is 100 and the next piece must start at 100; a gap or an overlap
  // is refused.
  if (static_cast<uint64_t>(startVcn) != runs->totalLength) {
    Log("%s: runs do not continue at VCN %llu.\n", fn, static_cast<unsigned long long>(startVcn));
    return false;
  }
  const uint64_t clusters = VolumeClusters(p);
  uint32_t pos = Endian_LoadLE16(attr + 32);
  // Offsets are relative to the previous run, and each attribute piece starts again from zero, so
  // its first offset is an absolute cluster number.
  uint64_t lcn = 0;
  uint64_t vcn = static_cast<uint64_t>(startVcn);
  // A zero header byte ends the list, as does the end of the attribute. An empty list still
  // succeeds here; GetDataRunsForAttribute turns it into not found.
  while (pos < attrLength && attr[pos] != 0) {
    // The low half of the header byte is the size of the length field, the high half that of the
    // offset field. The bytes 21 08 00 10 mean a one-byte length of 8 and a two-byte offset of
    // 0x1000, and the next run starts 4 bytes on.
    const uint32_t lenBytes = attr[pos] & 0x0F;
    const uint32_t lcnBytes = attr[pos] >> 4;
    if (lenBytes < 1 || lenBytes > 8) {
      Log("%s: lenBytes = %u\n", fn, lenBytes);
      return false;
    }
    // A run without an offset field has no clusters on the disk, as in a sparse file. Such an
    // attribute is refused as a whole rather than returned with a hole.
    if (lcnBytes < 1 || lcnBytes > 8) {
      Log("%s: lcnBytes = %u\n", fn, lcnBytes);
      return false;
    }
    if (1 + lenBytes + lcnBytes > attrLength - pos) {
      Log("%s: data run runs past its attribute.\n", fn);
      return false;
    }
    const uint64_t length = LoadLE(attr + pos + 1, lenBytes, false);
    const int64_t delta = static_cast<int64_t>(LoadLE(attr + pos + 1 + lenBytes, lcnBytes, true));
    // The offset is relative to the previous run; the result must stay on the volume.
    uint64_t next = lcn + static_cast<uint64_t>(delta);
    // A backward step may reach cluster 0 but not go below it: from cluster 100, -100 passes since
    // 99 is less than 100, while -101 is refused. Adding one before negating keeps the smallest
    // 64-bit value from overflowing.
    if ((delta < 0 && static_cast<uint64_t>(-(delta + 1)) >= lcn) || (delta > 0 && next < lcn)) {
      Log("%s: data run points outside the volume.\n", fn);
      return false;
    }
    // Comparing length with clusters - next, after next is known to be below clusters, avoids a
    // sum that could wrap. The 32-bit limit is needed because AppendRun stores the length in 32
    // bits.
    if (length == 0 || length > UINT32_MAX || next >= clusters || length > clusters - next) {
      Log("%s: data run points outside the volume.\n", fn);
      return false;
    }
    if (!AppendRun(runs, vcn, next, static_cast<uint32_t>(length))) {
      return false;
    }
    vcn += length;
    lcn = next;
    pos += 1 + lenBytes + lcnBytes;
  }
  return true;
}

/* The first attribute of type in the record; *length gets its length. NULL when absent. When
 * matchVcn is set, a non-resident attribute must also start at virtual cluster vcn. */
const uint8_t *FindAttribute(const uint8_t *record, uint32_t recordSize, uint32_t type,
                             uint32_t *length, bool matchVcn = false, uint64_t vcn = 0) {
  // The offset of the first attribute is at byte 20 of the record. The result points into record,
  // so it is valid only while that buffer is unchanged.
  uint32_t pos = Endian_LoadLE16(record + 20);
  // Type and length take 8 bytes, which must lie inside the record before they are read. Accepted
  // record sizes are at least 512, so the subtraction cannot wrap.
  while (pos <= recordSize - 8) {
    const uint32_t attrType = Endian_LoadLE32(record + pos);
    const uint32_t attrLength = Endian_LoadLE32(record + pos + 4);
    if (attrType == kAttrEnd || attrLength == 0) {
      return nullptr;
    }
    // The minimum of 16 guarantees that the walk moves forward, and the upper bound keeps the next
    // position within the record.
    if (attrLength < 16 || attrLength > recordSize - pos) {
      return nullptr;
    }
    if (attrType == type) {
      // Several pieces of one attribute share a type, so an attribute list lookup also compares
      // the starting cluster at byte 16. Resident attributes have no such field and never match
      // then.
      const bool vcnOk = !matchVcn || (record[pos + 8] != 0 && attrLength >= 24 &&
                                       Endian_LoadLE64(record + pos + 16) == vcn);
      if (vcnOk) {
        *length = attrLength;
        return record + pos;
      }
    }
    pos += attrLength;
  }
  return nullptr;
}

/* The value of a resident attribute, checked to lie inside it. */
const uint8_t *ResidentValue(const uint8_t *attr, uint32_t attrLength, uint32_t *valueLength) {
  // A resident header takes 24 bytes, with the value's length at byte 16 and its offset, counted
  // from the start of the attribute, at byte 20.
  if (attrLength < 24 || attr[8] != 0) {
    return nullptr;
  }
  const uint32_t length = Endian_LoadLE32(attr + 16);
  const uint32_t offset = Endian_LoadLE16(attr + 20);
  if (offset > attrLength || length > attrLength - offset) {
    return nullptr;
  }
  *valueLength = length;
  return attr + offset;
}

/*
 * Undoes the update-sequence protection of a multi-sector structure of size bytes (a multiple of
 * 512) whose first byte lies at startOffset of its stream.
 */
bool ApplyReadFixup(uint8_t *buffer, uint32_t size, uint64_t startOffset) {
  static const char *fn = "FsUtilApplyReadFixup";
  const uint32_t usaOffset = Endian_LoadLE16(buffer + 4);
  const uint32_t count = Endian_LoadLE16(buffer + 6);
  // Position of the last two bytes of the first sector within the buffer. A structure that starts
  // on a sector boundary gives 510.
  const uint64_t firstEnd = kSector - 2 - (startOffset % kSector);
  if (firstEnd >= size) {
    Log("%s: Data doesn't reach end of sector. Exiting.\n", fn);
    return true;
  }
  if (usaOffset % 2 != 0 || usaOffset > size ||
      static_cast<uint64_t>(count) * 2 > size - usaOffset) {
    Log("%s: Update sequence array lies outside the record.\n", fn);
    return false;
  }
  // Counts the sector ends inside the buffer: 1024 bytes with the first end at 510 give (1024 -
  // 510 - 2) / 512 + 1 = 2.
  const uint64_t sectors = (size - firstEnd - 2) / kSector + 1;
  // The array holds the sequence number plus one saved value per sector, so two sectors allow a
  // count of 3. A count of 0 wraps to a huge number in the subtraction and is refused here as
  // well.
  if (sectors < count - 1) {
    Log("%s: Update sequence array contains more entries than it should.\n", fn);
    return false;
  }
  const uint16_t usn = Endian_LoadLE16(buffer + usaOffset);
  // On disk every protected sector ends in the same sequence number, and the real bytes are kept
  // in the array. A differing end means the sectors were not written together. For a 1024-byte
  // record the loop checks and restores bytes 510 and 1022. The buffer is changed in place, so a
  // second pass over the same data would normally fail the comparison.
  for (uint32_t i = 1; i < count; i++) {
    uint8_t *end = buffer + firstEnd + static_cast<uint64_t>(i - 1) * kSector;
    if (Endian_LoadLE16(end) != usn) {
      Log("%s: Data does not match update sequence number.\n", fn);
      return false;
    }
    memcpy(end, buffer + usaOffset + 2 * i, 2);
  }
  return true;
}

/* Reads size bytes at byte offset of the stream described by runs (cluster by cluster). */
bool ReadStream(const Volume &v, const FsUtilRunList *runs, uint64_t offset, uint32_t size,
                uint8_t *out) {
  const FsUtilPartition *p = v.partition;
  const uint64_t clusterBytes = ClusterBytes(p);
  std::vector<uint8_t> cluster(clusterBytes);
  uint32_t done = 0;
  // With 4096-byte clusters and 1024-byte records, record 5 is at offset 5120, which is virtual
  // cluster 1, byte 1024. A record larger than a cluster takes several rounds, and its clusters
  // may come from different runs.
  while (done < size) {
    const uint64_t at = offset + done;
    const uint64_t vcn = at / clusterBytes;
    const FsUtilRun *run = runs->first;
    while (run != nullptr && !(vcn >= run->vcn && vcn - run->vcn < run->length)) {
      run = run->next;
    }
    // The offset lies beyond the clusters that the runs cover, for example for a record number
    // past the end of the MFT. GetMftEntry reports this as a bad volume.
    if (run == nullptr) {
      return false;
    }
    const uint64_t lcn = run->lcn + (vcn - run->vcn);
    const uint64_t sector = FsUtil_PartitionStart(p) + lcn * SectorsPerCluster(p);
    if (!v.reader(v.disk, sector, SectorsPerCluster(p), cluster.data())) {
      return false;
    }
    const uint64_t within = at % clusterBytes;
    // Stops at the end of the cluster or of the request, whichever comes first, so the copy never
    // leaves either buffer.
    const uint32_t take =
        static_cast<uint32_t>(std::min<uint64_t>(clusterBytes - within, size - done));
    memcpy(out + done, cluster.data() + within, take);
    done += take;
  }
  return true;
}

/* Checks the magic of a file record and applies its fix-up. */
uint32_t CheckRecord(uint8_t *record, uint32_t recordSize, uint64_t n) {
  if (strncasecmp(reinterpret_cast<const char *>(record), "FILE", 4) != 0) {
    Log("%s: Bad magic while reading MFT entry %llu.\n", "FsUtilGetMftEntry",
        static_cast<unsigned long long>(n));
    return FSUTIL_BAD_VOLUME;
  }
  // The count includes the sequence number itself, so below 2 there are no saved sector ends to
  // put back and the record is passed on as read.
  if (Endian_LoadLE16(record + 6) < 2) {
    Log("%s: No update sequence array found. Exiting.\n", "FsUtilApplyReadFixupToMft");
    return FSUTIL_OK;
  }
  if (!ApplyReadFixup(record, recordSize, 0)) {
    Log("%s: ApplyReadFixup failed.\n", "FsUtilApplyReadFixupToMft");
    Log("%s: Fixup failed for MFT entry %llu.\n", "FsUtilGetMftEntry",
        static_cast<unsigned long long>(n));
    return FSUTIL_FIXUP_FAILED;
  }
  return FSUTIL_OK;
}

// Fetches record n through the MFT's own runs, so it works only after GetMftDataRuns has stored
// them. The vector is resized and overwritten, which invalidates any attribute pointer into its
// former contents. On success the fix-up is already applied.
uint32_t GetMftEntry(const Volume &v, uint64_t n, std::vector<uint8_t> *record) {
  const FsUtilPartition *p = v.partition;
  if (FsUtil_PartitionType(p) != kNtfsType || p->mftRuns == nullptr) {
    Log("%s: could not get MFT entry %llu because partition is not an NTFS partition.\n",
        "FsUtilGetMftEntry", static_cast<unsigned long long>(n));
    return FSUTIL_BAD_VOLUME;
  }
  // With n below 2^48 and a record size of at most 2^16, the byte offset computed below cannot
  // overflow 64 bits.
  if (n >= kRecordNumberLimit) {
    return FSUTIL_NOT_FOUND;
  }
  record->assign(p->mftRecordSize, 0);
  const uint64_t offset = n * p->mftRecordSize;
  if (!ReadStream(v, p->mftRuns, offset, p->mftRecordSize, record->data())) {
    Log("%s: Could not read block for MFT entry %llu (offset = %u, length = %u).\n",
        "FsUtilGetMftEntry", static_cast<unsigned long long>(n),
        static_cast<uint32_t>(offset % ClusterBytes(p)), p->mftRecordSize);
    return FSUTIL_BAD_VOLUME;
  }
  return CheckRecord(record->data(), p->mftRecordSize, n);
}

/*
 * The runs of the record's attribute of the given type, following the attribute list when the
 * record has one. selfNumber is the record's own number (list entries may name it).
 */
uint32_t GetDataRunsForAttribute(const Volume &v, const uint8_t *record, uint64_t selfNumber,
                                 uint32_t type, FsUtilRunList **out) {
  static const char *fn = "FsUtilGetDataRunsForAttribute";
  const uint32_t recordSize = v.partition->mftRecordSize;
  // The deleter frees a partly built list on every early return; release hands the finished list
  // to the caller, who must then free it.
  std::unique_ptr<FsUtilRunList, void (*)(FsUtilRunList *)> runs(NewRunList(), FsUtil_FreeRunList);
  if (runs == nullptr) {
    return FSUTIL_BAD_VOLUME;
  }
  uint32_t listLength = 0;
  // When an attribute list exists, it alone decides where the pieces are; the record's attributes
  // are not searched on their own, since they might hold only some of the runs.
  const uint8_t *listAttr = FindAttribute(record, recordSize, kAttrList, &listLength);
  if (listAttr != nullptr) {
    uint32_t valueLength = 0;
    const uint8_t *list = ResidentValue(listAttr, listLength, &valueLength);
    if (list == nullptr) {
      // A list kept outside the record is not read: its runs could be incomplete.
      Log("%s: attribute list is not resident.\n", fn);
      return FSUTIL_NOT_FOUND;
    }
    std::vector<uint8_t> other;
    uint32_t pos = 0;
    // An entry's fields are read up to byte 24, so 26 bytes must remain. Each accepted entry ends
    // within the value, which keeps this subtraction from wrapping.
    while (valueLength - pos >= 26) {
      const uint32_t entryType = Endian_LoadLE32(list + pos);
      const uint32_t entryLength = Endian_LoadLE16(list + pos + 4);
      if (entryType == 0xFFFF || entryType == kAttrEnd || entryLength == 0) {
        break;
      }
      if (entryLength > valueLength - pos) {
        break;
      }
      if (entryType == type) {
        const uint64_t startVcn = Endian_LoadLE64(list + pos + 8);
        const uint64_t ref = Endian_LoadLE64(list + pos + 16) & (kRecordNumberLimit - 1);
        const uint8_t *source = record;
        // A piece in the record itself is taken from the copy in hand. This also lets record 0 be
        // decoded while the MFT's runs are still unknown and GetMftEntry would refuse.
        if (ref != selfNumber) {
          uint32_t rc = GetMftEntry(v, ref, &other);
          if (rc != FSUTIL_OK) {
            Log("%s: failed to get MFT entry for %llu (0x%x).\n", fn,
                static_cast<unsigned long long>(ref), rc);
            return rc;
          }
          source = other.data();
        }
        uint32_t attrLength = 0;
        // The pointer may refer to other, which the next entry can overwrite, so the runs are
        // decoded and copied into the list before the loop goes on.
        const uint8_t *attr = FindAttribute(source, recordSize, type, &attrLength, true, startVcn);
        if (attr == nullptr) {
          Log("%s: failed to get attribute from file record.\n", fn);
          return FSUTIL_NOT_FOUND;
        }
        if (!GetDataRuns(v.partition, attr, attrLength, runs.get())) {
          Log("%s: no data runs for this attribute.\n", fn);
          return FSUTIL_NOT_FOUND;
        }
      }
      pos += entryLength;
    }
  } else {
    uint32_t attrLength = 0;
    const uint8_t *attr = FindAttribute(record, recordSize, type, &attrLength);
    if (attr == nullptr) {
      Log("%s: no attribute in file record.\n", fn);
      return FSUTIL_NOT_FOUND;
    }
    if (!GetDataRuns(v.partition, attr, attrLength, runs.get())) {
      Log("%s: no data runs for this attribute.\n", fn);
      return FSUTIL_NOT_FOUND;
    }
  }
  // Catches both an attribute list that never names the type and an attribute whose run list is
  // empty, so callers get at least one run on success.
  if (runs->first == nullptr) {
    return FSUTIL_NOT_FOUND;
  }
  *out = runs.release();
  return FSUTIL_OK;
}

/* All clusters of runs in one zeroed buffer of totalLength clusters. */
bool ReadDataFromDataRuns(const Volume &v, const FsUtilRunList *runs, std::vector<uint8_t> *out) {
  const FsUtilPartition *p = v.partition;
  const uint64_t clusterBytes = ClusterBytes(p);
  // Limits the buffer to the size of the volume, whatever total the run list adds up to.
  if (runs->totalLength > VolumeClusters(p)) {
    return false;
  }
  out->assign(runs->totalLength * clusterBytes, 0);
  // Reads each run in one request straight to its place in the buffer. Unlike ReadStream it needs
  // no copy, because whole clusters are wanted.
  for (const FsUtilRun *run = runs->first; run != nullptr; run = run->next) {
    if (run->vcn > runs->totalLength || run->length > runs->totalLength - run->vcn) {
      return false;
    }
    const uint64_t sector = FsUtil_PartitionStart(p) + run->lcn * SectorsPerCluster(p);
    const uint64_t count = static_cast<uint64_t>(run->length) * SectorsPerCluster(p);
    if (!v.reader(v.disk, sector, count, out->data() + run->vcn * clusterBytes)) {
      Log("%s: failed to read from disk (offset = %llu, length = %llu).\n",
          "FsUtilReadDataFromDataRuns", static_cast<unsigned long long>(sector),
          static_cast<unsigned long long>(count));
      return false;
    }
  }
  return true;
}

/* UTF-8 text as UTF-16 code units, ASCII letters folded to lower case. */
std::u16string FoldName(const char *text, size_t length) {
  std::u16string out;
  size_t i = 0;
  while (i < length) {
    uint32_t c = static_cast<uint8_t>(text[i]);
    // The lead byte tells how many continuation bytes follow, and the mask then keeps its data
    // bits. For C3 A9, extra is 1, C3 leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra != 0) {
      c &= 0x3F >> extra;
    }
    i++;
    // Stops at the end of the text, so a sequence that is cut short cannot read past length.
    for (size_t k = 0; k < extra && i < length; k++, i++) {
      c = (c << 6) | (static_cast<uint8_t>(text[i]) & 0x3F);
    }
    // Values beyond 16 bits become a surrogate pair, as NTFS names are UTF-16: 0x1F600 less
    // 0x10000 is 0xF600, which gives D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      // SearchEntries folds the same ASCII range on its side; the two must stay alike or names
      // would stop matching.
      out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
  }
  return out;
}

/*
 * Searches the index entries at entries (up to end) for a file named exactly like name (letters
 * compared without regard to case). A name that merely begins with it (pagefile.sys.old) is
 * another file and must not match.
 */
bool SearchEntries(const uint8_t *entries, uint32_t size, const std::u16string &name,
                   uint64_t *reference) {
  uint32_t pos = 0;
  while (size - pos >= 16) {
    const uint8_t *entry = entries + pos;
    const uint32_t length = Endian_LoadLE16(entry + 8);
    const uint32_t flags = Endian_LoadLE16(entry + 12);
    // Flag 2 marks the closing entry, which carries no name. The length checks guarantee progress
    // and keep the next entry inside the buffer.
    if ((flags & 2) != 0 || length < 16 || length > size - pos) {
      return false;
    }
    // The character count is at byte 80 and the name starts at byte 82, two bytes per character.
    // The name pagefile.sys has 12 characters and so needs an entry of at least 82 + 24 = 106
    // bytes.
    if (length >= 82) {
      const uint32_t chars = entry[80];
      if (chars == name.size() && 82 + 2 * chars <= length) {
        bool same = true;
        for (uint32_t i = 0; i < chars && same; i++) {
          uint16_t c = Endian_LoadLE16(entry + 82 + 2 * i);
          if (c >= 'A' && c <= 'Z') {
            c += 32;
          }
          same = c == name[i];
        }
        if (same) {
          *reference = Endian_LoadLE64(entry);
          return true;
        }
      }
    }
    pos += length;
  }
  return false;
}

/* Entries of an index header at header (within size bytes of its block); false when they lie
 * outside. */
bool IndexEntries(const uint8_t *block, uint32_t blockSize, uint32_t headerOffset,
                  const uint8_t **entries, uint32_t *size) {
  if (headerOffset > blockSize || blockSize - headerOffset < 16) {
    return false;
  }
  const uint8_t *header = block + headerOffset;
  // Both values count from the index header, not from the start of the block, so the limit is what
  // remains of the block after headerOffset.
  const uint32_t first = Endian_LoadLE32(header);
  const uint32_t used = Endian_LoadLE32(header + 4);
  const uint64_t limit = blockSize - headerOffset;
  if (first > used || used > limit) {
    return false;
  }
  *entries = header + first;
  *size = used - first;
  return true;
}

/* Finds name in the directory whose record is given; *reference gets the file's reference. */
uint32_t FindInDirectory(const Volume &v, const uint8_t *record, uint64_t recordNumber,
                         const std::u16string &name, uint64_t *reference) {
  static const char *fn = "FsUtilGetMftEntryForFile";
  const uint32_t recordSize = v.partition->mftRecordSize;
  uint32_t rootLength = 0;
  const uint8_t *rootAttr = FindAttribute(record, recordSize, kAttrIndexRoot, &rootLength);
  uint32_t valueLength = 0;
  const uint8_t *root =
      rootAttr != nullptr ? ResidentValue(rootAttr, rootLength, &valueLength) : nullptr;
  const uint8_t *entries = nullptr;
  uint32_t size = 0;
  // The root value has 16 bytes of its own followed by the 16-byte index header. The check also
  // covers the block size read from byte 8 further down.
  if (root == nullptr || valueLength < 32 ||
      !IndexEntries(root, valueLength, 16, &entries, &size)) {
    Log("%s: attribute is not of index root type.\n", fn);
    return FSUTIL_NOT_FOUND;
  }
  // A small directory fits in the index root. Only when the name is not there are the index blocks
  // read.
  if (SearchEntries(entries, size, name, reference)) {
    return FSUTIL_OK;
  }
  const uint32_t blockSize = Endian_LoadLE32(root + 8);
  // Only the presence of the attribute matters here, so rootLength is reused and its new value
  // ignored. A directory without index blocks has been searched completely.
  if (FindAttribute(record, recordSize, kAttrIndexAllocation, &rootLength) == nullptr) {
    return FSUTIL_NOT_FOUND;
  }
  FsUtilRunList *runs = nullptr;
  uint32_t rc = GetDataRunsForAttribute(v, record, recordNumber, kAttrIndexAllocation, &runs);
  if (rc != FSUTIL_OK) {
    Log("%s: failed to get data runs for attribute.\n", fn);
    return rc;
  }
  std::vector<uint8_t> data;
  bool read = ReadDataFromDataRuns(v, runs, &data);
  FsUtil_FreeRunList(runs);
  if (!read) {
    Log("%s: failed to read data from data runs.\n", fn);
    return FSUTIL_BAD_VOLUME;
  }
  // Must come before the loop: a zero size would never advance, and ApplyReadFixup expects a
  // multiple of 512.
  if (blockSize < kSector || blockSize > kMaxRecordSize || blockSize % kSector != 0) {
    Log("%s: index block size %u is not valid.\n", fn, blockSize);
    return FSUTIL_BAD_VOLUME;
  }
  // Scans the blocks one after another instead of following the tree's child links, so the result
  // does not depend on the sort order. A tail shorter than one block is ignored.
  for (uint64_t at = 0; data.size() - at >= blockSize; at += blockSize) {
    uint8_t *block = data.data() + at;
    if (memcmp(block, "INDX", 4) != 0) {
      Log("%s: magic number is not correct.\n", fn);
      continue;  // unused blocks of the index hold no entries
    }
    // A damaged block ends the search with an error, because the name might have been in it.
    // Answering not found would make RemovePageFile carry on as if the file did not exist.
    if (!ApplyReadFixup(block, blockSize, at)) {
      Log("%s: failed to apply fixup to index block.\n", "FsUtilApplyReadFixupToIndexBlock");
      return FSUTIL_FIXUP_FAILED;
    }
    if (IndexEntries(block, blockSize, 24, &entries, &size) &&
        SearchEntries(entries, size, name, reference)) {
      return FSUTIL_OK;
    }
  }
  return FSUTIL_NOT_FOUND;
}

// Walks the path from the root directory, one component at a time, and returns the runs of the
// last record's data. For dir\file it looks up dir in record 5 and then file in the record found.
// Components are separated by backslashes, and empty ones are skipped, so a leading or doubled
// backslash has no effect.
uint32_t GetFileBlocks(const Volume &v, const char *path, FsUtilRunList **runs) {
  static const char *fn = "FsUtilGetMftEntryForFile";
  std::vector<uint8_t> record;
  uint64_t number = kMftRecordRoot;
  uint32_t rc = GetMftEntry(v, number, &record);
  if (rc != FSUTIL_OK) {
    Log("%s: Could not get MFT entry for root folder (0x%x).\n", fn, rc);
    return rc;
  }
  const char *component = path;
  while (*component != '\0') {
    const char *end = strchr(component, '\\');
    const size_t length = end != nullptr ? static_cast<size_t>(end - component) : strlen(component);
    if (length != 0) {
      uint64_t reference = 0;
      rc = FindInDirectory(v, record.data(), number, FoldName(component, length), &reference);
      if (rc != FSUTIL_OK) {
        return rc;
      }
      number = reference & (kRecordNumberLimit - 1);
      rc = GetMftEntry(v, number, &record);
      if (rc != FSUTIL_OK) {
        return rc;
      }
      // The entry must name the record as it is now: in use and of the same generation, or the
      // entry is stale and its clusters may belong to another file.
      const uint16_t sequence = static_cast<uint16_t>(reference >> 48);
      // Bit 0 of the flags at byte 22 means in use, and the record's own sequence number is at
      // byte 16. A reference with sequence 0 is accepted without comparing it.
      if ((Endian_LoadLE16(record.data() + 22) & 1) == 0 ||
          (sequence != 0 && Endian_LoadLE16(record.data() + 16) != sequence)) {
        Log("%s: directory entry names a record that is not in use.\n", fn);
        return FSUTIL_NOT_FOUND;
      }
    }
    component += length;
    if (*component == '\\') {
      component++;
    }
  }
  return GetDataRunsForAttribute(v, record.data(), number, kAttrData, runs);
}

/* Boot-sector checks and the decoded fields; false (with a log line) for anything not NTFS. */
bool ReadBoot(const Volume &v, FsUtilPartition *p) {
  static const char *fn = "FsUtilPerformNTFSOptimizationOnPartition";
  uint8_t boot[kSector];
  if (!v.reader(v.disk, FsUtil_PartitionStart(p), 1, boot)) {
    Log("%s: failed to read the bootsector.\n", fn);
    return false;
  }
  if (memcmp(boot + 3, "NTFS    ", 8) != 0) {
    Log("%s: Volume has an invalid OEM ID.  Volume not NTFS or is corrupted.\n", fn);
    return false;
  }
  // The fields are stored before they are checked, so a refused partition may keep values such as
  // zero sectors per cluster. The queries therefore look at the bitmap before they divide.
  FsUtilNtfsBootFields &b = p->boot;
  b.bytesPerSector = Endian_LoadLE16(boot + 0x0B);
  b.sectorsPerCluster = boot[0x0D];
  memcpy(b.legacy, boot + 0x0E, sizeof b.legacy);
  b.mediaDescriptor = boot[0x15];
  b.zero = Endian_LoadLE16(boot + 0x16);
  b.sectorsPerTrack = Endian_LoadLE16(boot + 0x18);
  b.numHeads = Endian_LoadLE16(boot + 0x1A);
  b.hiddenSectors = Endian_LoadLE32(boot + 0x1C);
  b.unused = Endian_LoadLE32(boot + 0x20);
  b.unused2 = Endian_LoadLE32(boot + 0x24);
  b.totalSectors = Endian_LoadLE64(boot + 0x28);
  b.mftCluster = Endian_LoadLE64(boot + 0x30);
  b.mftMirrorCluster = Endian_LoadLE64(boot + 0x38);
  b.clustersPerMftRecord = static_cast<int8_t>(boot[0x40]);
  b.clustersPerIndexBlock = static_cast<int8_t>(boot[0x44]);
  b.serialNumber = Endian_LoadLE64(boot + 0x48);
  if (b.bytesPerSector != kSector) {
    Log("%s: Invalid bytes per sector (must be 512, was %u.\n", fn, b.bytesPerSector);
    return false;
  }
  const uint16_t marker = Endian_LoadLE16(boot + 510);
  if (marker != 0xAA55) {
    Log("%s: sector marker is wrong, got 0x%04x.\n", fn, marker);
    return false;
  }
  if (b.mediaDescriptor != 0xF8) {
    Log("%s: NTFS on non-fixed disk probably isn't actually NTFS.\n", fn);
    return false;
  }
  if (boot[0x10] != 0 || boot[0x11] != 0 || boot[0x12] != 0 || boot[0x16] != 0 || boot[0x17] != 0) {
    Log("%s: Fields that should be zero aren't.  Possible corruption.\n", fn);
    return false;
  }
  const uint32_t spc = b.sectorsPerCluster;
  // A power of two shares no bits with the number below it: 8 & 7 is 0, but 6 & 5 is 4 and is
  // refused. The limit of 128 sectors makes 64 KiB the largest cluster.
  if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128) {
    Log("%s: Invalid sectors per cluster %u.\n", fn, spc);
    return false;
  }
  uint64_t recordSize = 0;
  const int8_t v8 = b.clustersPerMftRecord;
  // A negative value is a power of two in bytes, so -10 means 1024. A positive one counts
  // clusters, so 1 with 8 sectors per cluster means 4096. Exponents of 32 and more become 0 and
  // fail the next check.
  if (v8 < 0) {
    recordSize = -v8 < 32 ? (1ULL << -v8) : 0;
  } else {
    recordSize = static_cast<uint64_t>(v8) * spc * kSector;
  }
  // Whole sectors are required both by the reader, which counts in sectors, and by the fix-up of
  // each sector's end.
  if (recordSize < kSector || recordSize > kMaxRecordSize || recordSize % kSector != 0) {
    Log("%s: Invalid MFT record size %llu.\n", fn, static_cast<unsigned long long>(recordSize));
    return false;
  }
  p->mftRecordSize = static_cast<uint32_t>(recordSize);
  p->mftStartCluster = b.mftCluster;
  // Allowed only from here on, since the division needs the sectors per cluster that were checked
  // above.
  const uint64_t clusters = VolumeClusters(p);
  // Rounds up, because a record smaller than a cluster still needs one: (1024 + 4095) / 4096 is 1.
  const uint64_t recordClusters = (recordSize + ClusterBytes(p) - 1) / ClusterBytes(p);
  if (b.mftCluster >= clusters || recordClusters > clusters - b.mftCluster) {
    Log("%s: MFT lies outside the volume.\n", fn);
    return false;
  }
  return true;
}

/* The MFT's own runs from record 0, read where the boot sector says the MFT starts. */
bool GetMftDataRuns(const Volume &v, FsUtilPartition *p) {
  static const char *fn = "FsUtilGetMftDataRuns";
  std::vector<uint8_t> record(p->mftRecordSize);
  const uint64_t sector = FsUtil_PartitionStart(p) + p->mftStartCluster * SectorsPerCluster(p);
  // Record 0 describes the MFT itself and cannot go through GetMftEntry, which needs the runs
  // being looked for here. It is read straight from the boot sector's cluster and gets the same
  // magic and fix-up checks.
  if (!v.reader(v.disk, sector, p->mftRecordSize / kSector, record.data()) ||
      CheckRecord(record.data(), p->mftRecordSize, kMftRecordMft) != FSUTIL_OK) {
    Log("%s: Could not read MFT0.\n", fn);
    return false;
  }
  FsUtilRunList *runs = nullptr;
  if (GetDataRunsForAttribute(v, record.data(), kMftRecordMft, kAttrData, &runs) != FSUTIL_OK) {
    Log("%s: failed to get data runs for attribute.\n", fn);
    return false;
  }
  // The partition now owns the runs, and FsUtil_FreePartitionList frees them. From here on
  // GetMftEntry can be used.
  p->mftRuns = runs;
  return true;
}

bool CheckVersion(const Volume &v) {
  static const char *fn = "FsUtilCheckVersion";
  std::vector<uint8_t> record;
  uint32_t rc = GetMftEntry(v, kMftRecordVolume, &record);
  if (rc != FSUTIL_OK) {
    Log("%s: Could not get MFT for $Volume (0x%x).\n", fn, rc);
    return false;
  }
  uint32_t attrLength = 0;
  uint32_t valueLength = 0;
  const uint8_t *attr =
      FindAttribute(record.data(), v.partition->mftRecordSize, kAttrVolumeInfo, &attrLength);
  const uint8_t *value = attr != nullptr ? ResidentValue(attr, attrLength, &valueLength) : nullptr;
  // The two version bytes are at offsets 8 and 9 of the value, so at least 10 bytes are needed.
  if (value == nullptr || valueLength < 10) {
    Log("%s: Could not get VOLUME_INFORMATION attribute.\n", fn);
    return false;
  }
  const uint8_t major = value[8];
  const uint8_t minor = value[9];
  if (major != 3 && minor != 1) {
    Log("%s: Version = %d.%d is not supported.\n", fn, major, minor);
    return false;
  }
  return true;
}

bool GetNtfsVolumeBitmap(const Volume &v, FsUtilPartition *p) {
  static const char *fn = "FsUtilGetNtfsVolumeBitmap";
  std::vector<uint8_t> record;
  uint32_t rc = GetMftEntry(v, kMftRecordBitmap, &record);
  if (rc != FSUTIL_OK) {
    Log("%s: failed to get MFT entry for %d (0x%x).\n", fn, static_cast<int>(kMftRecordBitmap), rc);
    return false;
  }
  FsUtilRunList *runs = nullptr;
  if (GetDataRunsForAttribute(v, record.data(), kMftRecordBitmap, kAttrData, &runs) != FSUTIL_OK) {
    Log("%s: failed to get data runs from attribute.\n", fn);
    return false;
  }
  std::vector<uint8_t> data;
  const bool read = ReadDataFromDataRuns(v, runs, &data);
  FsUtil_FreeRunList(runs);
  if (!read) {
    Log("%s: failed to read bitmap from data runs.\n", fn);
    return false;
  }
  p->bitmap = static_cast<uint8_t *>(malloc(data.size() == 0 ? 1 : data.size()));
  if (p->bitmap == nullptr) {
    return false;
  }
  // Bit c % 8 of byte c / 8 stands for cluster c, and a set bit means in use. The copy is made
  // with malloc because the partition list frees it. Its length covers the whole clusters of the
  // bitmap file, not the exact size of its data.
  memcpy(p->bitmap, data.data(), data.size());
  p->bitmapLength = data.size();
  return true;
}

// Returns the partition to the state without a bitmap, in which the queries report all of its
// sectors as in use.
void DropBitmap(FsUtilPartition *p) {
  free(p->bitmap);
  p->bitmap = nullptr;
  p->bitmapLength = 0;
}

/* Treats the page file's clusters as free; false when the look-up failed for another reason
 * than a missing page file. */
bool RemovePageFile(const Volume &v, FsUtilPartition *p) {
  static const char *fn = "FsUtilPerformNTFSOptimizationOnPartition";
  FsUtilRunList *runs = nullptr;
  const uint32_t rc = GetFileBlocks(v, "pagefile.sys", &runs);
  const uint32_t serial = static_cast<uint32_t>(p->boot.serialNumber);
  // No page file, or one whose runs could not be found, leaves the bitmap as it was loaded.
  if (rc == FSUTIL_NOT_FOUND) {
    return true;
  }
  if (rc != FSUTIL_OK) {
    Log("%s: GetFileBlocks returned (0x%x).\n", fn, rc);
    // Any other error drops the whole bitmap, so the partition falls back to being wholly in use.
    DropBitmap(p);
    Log("%s: NTFS Optimization is not active for volume %08x (error 0x%x).\n", fn, serial, rc);
    return false;
  }
  for (const FsUtilRun *run = runs->first; run != nullptr; run = run->next) {
    // Clears one bit per cluster: cluster 21 is bit 5 of byte 2. The extra condition ends the loop
    // where the bitmap ends.
    for (uint64_t c = run->lcn; c < run->lcn + run->length && c / 8 < p->bitmapLength; c++) {
      p->bitmap[c / 8] &= static_cast<uint8_t>(~(1u << (c % 8)));
    }
  }
  FsUtil_FreeRunList(runs);
  Log("%s: Page file is removed for volume %08x.\n", fn, serial);
  return true;
}

// Runs the setup steps in their required order. A failure is only logged and leaves the partition
// without a bitmap; the caller still puts it in the list, where its sectors count as in use.
void SetUpNtfs(const Volume &v, FsUtilPartition *p, int index, bool removePageFile) {
  static const char *fn = "FsUtilPerformNTFSOptimizationOnPartition";
  if (!ReadBoot(v, p) || !GetMftDataRuns(v, p)) {
    Log("%s: Could not get the layout for the master file table.\n", fn);
    return;
  }
  if (!CheckVersion(v)) {
    Log("%s: Unsupported NTFS version for partition with index = %d\n", fn, index);
    return;
  }
  if (!GetNtfsVolumeBitmap(v, p)) {
    Log("%s: Could not get bitmap for partition.\n", fn);
    DropBitmap(p);
    return;
  }
  if (removePageFile && !RemovePageFile(v, p)) {
    return;
  }
  Log("%s: NTFS Optimization is active for volume %08x.\n", fn,
      static_cast<uint32_t>(p->boot.serialNumber));
}

/* Whether the sectors [start, end) of one partition hold no cluster in use. */
bool PartitionRangeFree(const FsUtilPartition *p, uint64_t start, uint64_t end) {
  // Tested first because sectors per cluster may be zero when there is no bitmap.
  if (p->bitmap == nullptr) {
    return false;
  }
  const uint64_t spc = SectorsPerCluster(p);
  // A cluster that is only partly inside the range counts in full. With a partition at 2048 and 8
  // sectors per cluster, sectors 2060 up to but not including 2070 touch clusters 1 and 2. The
  // caller must pass a non-empty range inside the partition.
  const uint64_t first = (start - FsUtil_PartitionStart(p)) / spc;
  const uint64_t last = (end - 1 - FsUtil_PartitionStart(p)) / spc;
  for (uint64_t c = first; c <= last; c++) {
    if (c / 8 >= p->bitmapLength) {
      return false;
    }
    const uint8_t byte = p->bitmap[c / 8];
    // Skips eight clusters at once, seven here and one in the loop header. It applies only when
    // the byte begins at c and ends within the range, so no cluster outside it is relied on.
    if (byte == 0 && c % 8 == 0 && c + 7 <= last) {
      c += 7;  // a whole free byte
      continue;
    }
    if ((byte >> (c % 8)) & 1) {
      return false;
    }
  }
  return true;
}

// Computed in 64 bits, since start and length are each 32 bits wide and their sum can pass 2^32.
uint64_t PartitionEnd(const FsUtilPartition *p) {
  return static_cast<uint64_t>(FsUtil_PartitionStart(p)) + FsUtil_PartitionLength(p);
}

}  // namespace

/* Whether no file system uses any sector of [start, end): every sector lies in a partition and
 * every partition over it says its clusters are free. */
static bool RangeUnused(const FsUtilPartition *list, uint64_t start, uint64_t end) {
  // Sectors 0 and 1 count as in use whatever the partitions say, the same rule as for single
  // sectors.
  if (start < 2 || end > kSectorLimit) {
    return false;
  }
  // Everything from start up to covered is known to lie in partitions. With partitions 2048 to
  // 4096 and 4096 to 8192, the range 4000 to 5000 moves covered from 4000 to 4096 and then 8192.
  // This works only because the list is sorted by start.
  uint64_t covered = start;
  for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
    const uint64_t pStart = FsUtil_PartitionStart(p);
    const uint64_t pEnd = PartitionEnd(p);
    if (pEnd <= start || pStart >= end) {
      continue;
    }
    if (pStart > covered) {
      return false;  // a gap outside every partition
    }
    // Clamps the range to the partition, as PartitionRangeFree requires. Where partitions overlap,
    // each of them has to report the clusters as free.
    if (!PartitionRangeFree(p, std::max(start, pStart), std::min(end, pEnd))) {
      return false;
    }
    covered = std::max(covered, pEnd);
  }
  return covered >= end;
}

// The entry keeps the 16 raw bytes from the partition table, with the type at byte 4, the start
// sector at byte 8 and the length at byte 12.
uint8_t FsUtil_PartitionType(const FsUtilPartition *partition) {
  return partition->entry[4];
}

uint32_t FsUtil_PartitionStart(const FsUtilPartition *partition) {
  return Endian_LoadLE32(partition->entry + 8);
}

uint32_t FsUtil_PartitionLength(const FsUtilPartition *partition) {
  return Endian_LoadLE32(partition->entry + 12);
}

void FsUtil_FreeRunList(FsUtilRunList *runs) {
  if (runs == nullptr) {
    return;
  }
  FsUtilRun *run = runs->first;
  while (run != nullptr) {
    FsUtilRun *next = run->next;
    free(run);
    run = next;
  }
  free(runs);
}

// Frees each partition together with the bitmap and MFT runs it owns, so nothing taken from the
// list may be used afterwards.
void FsUtil_FreePartitionList(FsUtilPartition *list) {
  while (list != nullptr) {
    FsUtilPartition *next = list->next;
    free(list->bitmap);
    FsUtil_FreeRunList(list->mftRuns);
    free(list);
    list = next;
  }
}

bool FsUtil_GetPartitionInfoEx(FsUtilSectorReader reader, void *disk, bool removePageFile,
                               FsUtilPartition **list) {
  static const char *fn = "FsUtil_GetPartitionInfoEx";
  if (disk == nullptr || list == nullptr || reader == nullptr) {
    return false;
  }
  *list = nullptr;
  uint8_t mbr[kSector];
  if (!reader(disk, 0, 1, mbr)) {
    Log("%s: Could not read MBR.\n", fn);
    return false;
  }
  // Only the four entries in sector 0 are read. An extended partition shows up as one entry
  // without a bitmap, so its contents count as in use.
  for (int i = 0; i < 4; i++) {
    FsUtilPartition *p = static_cast<FsUtilPartition *>(calloc(1, sizeof(FsUtilPartition)));
    if (p == nullptr) {
      FsUtil_FreePartitionList(*list);
      *list = nullptr;
      return false;
    }
    // The table starts at byte 446, so entry 3 occupies bytes 494 to 509. The entry must be copied
    // first, as the type, start and length are read from it.
    memcpy(p->entry, mbr + 0x1BE + 16 * i, 16);
    if (FsUtil_PartitionLength(p) == 0) {
      free(p);
      continue;
    }
    if (FsUtil_PartitionType(p) == kNtfsType) {
      // Setup reports no result: a volume that cannot be analysed does not make the whole call
      // fail.
      Volume v{reader, disk, p};
      SetUpNtfs(v, p, i, removePageFile);
    }
    FsUtilPartition **slot = list;
    // Inserts in order of start sector, which RangeUnused depends on to notice gaps. Entries with
    // equal starts keep their table order.
    while (*slot != nullptr && FsUtil_PartitionStart(*slot) <= FsUtil_PartitionStart(p)) {
      slot = &(*slot)->next;
    }
    p->next = *slot;
    *slot = p;
    Log("%s: Partition Entry %d: Start Sector = %u Length = %u.\n", fn, i, FsUtil_PartitionStart(p),
        FsUtil_PartitionLength(p));
  }
  return true;
}

// Uses the variant that treats the page file's clusters as free.
bool FsUtil_GetPartitionInfo(FsUtilSectorReader reader, void *disk, FsUtilPartition **list) {
  return FsUtil_GetPartitionInfoEx(reader, disk, true, list);
}

// Answers true whenever usage is unknown: no list, a sector outside every partition, no bitmap, or
// a cluster beyond the bitmap. The first partition that contains the sector decides. In a
// partition at 2048 with 8 sectors per cluster, sector 2100 is cluster 6, so bit 6 of byte 0 is
// the answer.
bool FsUtil_IsChildDiskSectorAllocated(const FsUtilPartition *list, uint64_t sector) {
  if (list == nullptr || sector < 2 || sector >= kSectorLimit) {
    return true;
  }
  for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
    if (sector >= FsUtil_PartitionStart(p) && sector < PartitionEnd(p)) {
      if (p->bitmap == nullptr) {
        return true;
      }
      const uint64_t cluster = (sector - FsUtil_PartitionStart(p)) / SectorsPerCluster(p);
      if (cluster / 8 >= p->bitmapLength) {
        return true;
      }
      return ((p->bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0;
    }
  }
  return true;
}

bool FsUtil_IsParentDiskSectorAllocated(const FsUtilPartition *list, uint64_t sector) {
  return FsUtil_IsChildDiskSectorAllocated(list, sector);
}

// Bit i of the result stands for sector start + i and is set when that sector is in use. The
// caller owns the vector; NULL means an empty or too large count or a failed allocation.
BitVector *FsUtil_SectorRangeAllocated(const FsUtilPartition *list, uint64_t start, uint64_t count,
                                       bool parentRule) {
  if (count == 0 || count > BitVector_MaxBits()) {
    return nullptr;
  }
  BitVector *inUse = BitVector_Alloc(static_cast<uint32_t>(count));
  if (inUse == nullptr) {
    return nullptr;
  }
  const uint64_t end = start + count;
  const FsUtilPartition *only = nullptr;
  for (const FsUtilPartition *p = list; p != nullptr && end >= start; p = p->next) {
    // Looks for one partition that holds the whole range, so that clusters can be tested instead
    // of sectors. The loop is skipped if start + count wrapped.
    if (start >= FsUtil_PartitionStart(p) && end <= PartitionEnd(p)) {
      only = p;
      break;
    }
  }
  if (only != nullptr && only->bitmap != nullptr && SectorsPerCluster(only) != 0 && start >= 2 &&
      end <= kSectorLimit) {
    /* One test per cluster; a cluster beyond the bitmap is in use, as for a single sector. */
    const uint64_t perCluster = SectorsPerCluster(only);
    const uint64_t base = FsUtil_PartitionStart(only);
    for (uint64_t sector = start; sector < end;) {
      const uint64_t cluster = (sector - base) / perCluster;
      // The first and last clusters may be cut by the range. With a base of 2048, 8 sectors per
      // cluster and a start of 2060, the first step ends at 2064 and covers 4 sectors.
      const uint64_t clusterEnd = std::min(end, base + (cluster + 1) * perCluster);
      const bool used = cluster / 8 >= only->bitmapLength ||
                        ((only->bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0;
      if (used) {
        BitVector_SetRange(inUse, static_cast<uint32_t>(sector - start),
                           static_cast<uint32_t>(clusterEnd - sector));
      }
      sector = clusterEnd;
    }
    return inUse;
  }
  // Handles ranges that cross partitions, lie outside them or touch the reserved or out-of-range
  // sectors, asking about each sector separately.
  for (uint64_t sector = start; sector < end; sector++) {
    bool used = parentRule ? FsUtil_IsParentDiskSectorAllocated(list, sector)
                           : FsUtil_IsChildDiskSectorAllocated(list, sector);
    if (used) {
      BitVector_Set(inUse, static_cast<uint32_t>(sector - start));
    }
  }
  return inUse;
}

bool FsUtil_DumpBitmap(const BitVector *bitmap, uint32_t numBits, const char *path) {
  FILE *file = path != nullptr ? fopen(path, "w+") : nullptr;
  if (file == nullptr) {
    Log("%s: Could not open output file for dumping bitmap info.\n", "FsUtil_DumpBitmap");
    return false;
  }
  bool written = true;
  for (uint32_t bit = 0; bit < numBits && written; bit++) {
    written = fprintf(file, "%s\n", BitVector_Test(bitmap, bit) ? "a" : "-") > 0;
  }
  // Buffered output may fail only at the close, so its result counts too. Calling fclose first in
  // the expression makes sure that it runs even after a failed write.
  written = fclose(file) == 0 && written;
  return written;
}

// Returns a malloc copy of the record that the caller must free. The partition has to come from
// FsUtil_GetPartitionInfo or its Ex variant, since the MFT runs stored there are needed.
uint32_t FsUtil_GetMftEntry(FsUtilSectorReader reader, void *disk, const FsUtilPartition *partition,
                            uint64_t recordNumber, uint8_t **record) {
  if (reader == nullptr || partition == nullptr || record == nullptr) {
    return FSUTIL_BAD_VOLUME;
  }
  std::vector<uint8_t> buffer;
  const uint32_t rc = GetMftEntry(Volume{reader, disk, partition}, recordNumber, &buffer);
  if (rc != FSUTIL_OK) {
    return rc;
  }
  *record = static_cast<uint8_t *>(malloc(buffer.size()));
  if (*record == nullptr) {
    return FSUTIL_BAD_VOLUME;
  }
  memcpy(*record, buffer.data(), buffer.size());
  return FSUTIL_OK;
}

// On success the caller owns the runs and releases them with FsUtil_FreeRunList; on failure they
// stay NULL once the arguments have been accepted.
uint32_t FsUtil_GetFileBlocks(FsUtilSectorReader reader, void *disk,
                              const FsUtilPartition *partition, const char *path,
                              FsUtilRunList **runs) {
  if (reader == nullptr || partition == nullptr || path == nullptr || runs == nullptr) {
    return FSUTIL_BAD_VOLUME;
  }
  *runs = nullptr;
  return GetFileBlocks(Volume{reader, disk, partition}, path, runs);
}

// Only clears bits: a chunk whose bit is set keeps it only if no file system uses any of its
// sectors, and a clear bit stays clear.
void FsUtil_ClearUsedChunks(const FsUtilPartition *list, uint64_t capacity, uint64_t chunkSize,
                            BitVector *chunks) {
  for (uint32_t i = 0; i < chunks->numBits; i++) {
    if ((chunks->words[i / 32] >> (i % 32) & 1) == 0) {
      continue;
    }
    const uint64_t start = static_cast<uint64_t>(i) * chunkSize;
    // The last chunk may be shorter than the others. With chunks of 2048 sectors and a capacity of
    // 7000, chunk 3 covers 6144 to 7000, and chunk 4 starts past the end and loses its bit.
    const uint64_t end = std::min(start + chunkSize, capacity);
    if (chunkSize == 0 || start >= end || !RangeUnused(list, start, end)) {
      chunks->words[i / 32] &= ~(1u << (i % 32));
    }
  }
}

// Adapts DivuVov_Read to the reader signature; the opaque pointer must be an open DiskHandle.
bool FsUtil_DiskReader(void *disk, uint64_t start, uint64_t count, void *buffer) {
  return DivuVov_IsSuccess(
      DivuVov_Read(static_cast<DiskHandle *>(disk), start, count, buffer, nullptr, nullptr));
}

// Finds chunks that the disk has allocated although its file systems do not use them: it starts
// from the allocated chunks and clears those in use. The caller owns the returned vector; NULL
// means failure.
BitVector *FsUtil_GetUnusedChunks(const char *path, KeySafeUserRing *ring, uint32_t *kbPerBit) {
  static const char *fn = "FsUtil_GetUnusedChunks";
  if (path == nullptr || kbPerBit == nullptr) {
    return nullptr;
  }
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  DivuVovError err = DivuVov_OpenWithInfo(path, OPEN_RDONLY, ring, &handle, &info);
  if (DivuVov_IsFailure(err)) {
    Log("%s: Cannot open %s: %s\n", fn, path, DivuVov_Err2String(err));
    return nullptr;
  }
  // The capacity is copied out because info is freed right after, while the handle stays open for
  // the reads that follow.
  const uint64_t capacity = info->capacity;
  DivuVov_FreeInfo(info);
  uint64_t chunkSize = 0;
  BitVector *chunks = nullptr;
  err = DivuVov_GetAllocatedSectorChunks(handle, 0, 1, &chunkSize, &chunks);
  if (DivuVov_IsFailure(err) || chunks == nullptr || chunkSize == 0) {
    Log("%s: Failed getting allocated chunks for %s: %s\n", fn, path, DivuVov_Err2String(err));
    BitVector_Free(chunks);
    DivuVov_Close(handle);
    return nullptr;
  }
  FsUtilPartition *list = nullptr;
  if (!FsUtil_GetPartitionInfo(FsUtil_DiskReader, handle, &list)) {
    Log("%s: partition info unavailable\n", fn);
    BitVector_Free(chunks);
    DivuVov_Close(handle);
    return nullptr;
  }
  // The partition list is needed only up to here. The chunk size is then handed back in kilobytes,
  // two 512-byte sectors each, so 128 sectors become 64.
  FsUtil_ClearUsedChunks(list, capacity, chunkSize, chunks);
  *kbPerBit = static_cast<uint32_t>(chunkSize / 2);
  FsUtil_FreePartitionList(list);
  DivuVov_Close(handle);
  return chunks;
}
