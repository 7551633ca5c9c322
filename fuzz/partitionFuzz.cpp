/*
 * Partition tables read from a disk in memory: MBR with its extended chain, BSD disklabels and
 * GPT (primary or backup), the table probes, and the repairs that read the table before they
 * write (moving the backup GPT after growth, extending the last NTFS partition).
 *
 * Input: one byte of settings, then the disk's first sectors. Settings bits 0-1 pick the sector
 * size (512, 1024, 2048, 4096); bit 2 reads without GPT; bit 3 hides the capacity from the
 * reader; bits 4-7 stretch the disk beyond the given bytes (zeros) by a power of two.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "endianness.h"
#include "fuzzTarget.h"
#include "partition.h"
#include "partitionFixtures.h"

namespace {

/* The disk: the given bytes, zeros up to the capacity, and the sectors a repair wrote. */
struct FuzzDisk {
  const uint8_t *data;
  size_t size;
  uint32_t sectorSize;
  uint64_t capacity;
  std::map<uint64_t, std::vector<uint8_t>> written;

  static int Read(void *context, uint64_t first, uint64_t count, void *buffer) {
    const FuzzDisk *disk = static_cast<const FuzzDisk *>(context);
    if (first >= disk->capacity || count > disk->capacity - first) {
      return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      disk->ReadSector(first + i, out + i * disk->sectorSize);
    }
    return 1;
  }

  static int Write(void *context, uint64_t first, uint64_t count, const void *buffer) {
    FuzzDisk *disk = static_cast<FuzzDisk *>(context);
    if (first >= disk->capacity || count > disk->capacity - first) {
      return 0;
    }
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      disk->written[first + i].assign(in + i * disk->sectorSize, in + (i + 1) * disk->sectorSize);
    }
    return 1;
  }

  void ReadSector(uint64_t sector, uint8_t *out) const {
    auto found = written.find(sector);
    if (found != written.end()) {
      memcpy(out, found->second.data(), sectorSize);
      return;
    }
    memset(out, 0, sectorSize);
    uint64_t offset = sector * sectorSize;
    if (offset < size) {
      memcpy(out, data + offset, std::min<uint64_t>(sectorSize, size - offset));
    }
  }
};

struct ListDeleter {
  void operator()(PartitionList *list) const { Partition_FreeList(list); }
};
using ListPtr = std::unique_ptr<PartitionList, ListDeleter>;

/* What the reader promises of every list it returns. */
void CheckList(const PartitionList *list, uint64_t capacity, uint32_t sectorSize) {
  FUZZ_CHECK(list->tableCount >= 1);
  FUZZ_CHECK(list->rawTables.length ==
             static_cast<size_t>(list->tableCount) * PARTITION_TABLE_IMAGE_SIZE);
  const PartitionItem *previous = nullptr;
  for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
    FUZZ_CHECK(item->kind <= PARTITION_KIND_GPT);
    FUZZ_CHECK(item->rawCopy != nullptr);
    // Every partition can be mapped: it ends on the disk and its bytes fit in 64 bits.
    uint64_t end = 0;
    FUZZ_CHECK(!__builtin_add_overflow(item->startSector, item->sectorCount, &end));
    FUZZ_CHECK(end <= UINT64_MAX / sectorSize);
    if (capacity != 0) {
      FUZZ_CHECK(end <= capacity);
    }
    if (item->kind == PARTITION_KIND_BIOS) {
      FUZZ_CHECK(item->tableIndex < list->tableCount);
      FUZZ_CHECK(item->slotIndex < 4);
    }
    if (previous != nullptr) {
      FUZZ_CHECK(previous->startSector < item->startSector ||
                 (previous->startSector == item->startSector &&
                  previous->sectorCount >= item->sectorCount));
    }
    FUZZ_CHECK(Partition_GetTypeName(item) != nullptr);
    (void)Partition_IsExtended(item);
    previous = item;
  }
}

/* The GPT entries of a list: start, size and raw copy. */
std::vector<std::vector<uint8_t>> GptEntries(const PartitionList *list) {
  std::vector<std::vector<uint8_t>> entries;
  for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
    std::vector<uint8_t> entry(16 + PARTITION_GPT_RAW_COPY_SIZE);
    Endian_StoreLE64(entry.data(), item->startSector);
    Endian_StoreLE64(entry.data() + 8, item->sectorCount);
    memcpy(entry.data() + 16, item->rawCopy, PARTITION_GPT_RAW_COPY_SIZE);
    entries.push_back(entry);
  }
  return entries;
}

void SetUp() {}

bool Run(const uint8_t *data, size_t size) {
  if (size < 1) {
    return false;
  }
  const uint8_t settings = data[0];
  static const uint32_t sectorSizes[] = {512, 1024, 2048, 4096};
  FuzzDisk disk{data + 1, size - 1, sectorSizes[settings & 3], 0, {}};
  const bool skipGpt = (settings & 4) != 0;
  const bool hideCapacity = (settings & 8) != 0;
  uint64_t sectors = (disk.size + disk.sectorSize - 1) / disk.sectorSize;
  disk.capacity = std::max<uint64_t>(sectors, 1) << (settings >> 4);
  const uint64_t readerCapacity = hideCapacity ? 0 : disk.capacity;

  ListPtr list(
      skipGpt ? Partition_ReadTableNoGpt(FuzzDisk::Read, &disk, readerCapacity, disk.sectorSize)
              : Partition_ReadTable(FuzzDisk::Read, &disk, readerCapacity, disk.sectorSize));
  int kind =
      Partition_GetTableKind(FuzzDisk::Read, &disk, readerCapacity, disk.sectorSize, skipGpt);
  FUZZ_CHECK(kind >= 0 && kind <= 2);
  uint32_t signature = 0;
  (void)Partition_GetMbrSignature(FuzzDisk::Read, &disk, disk.sectorSize, &signature);
  uint8_t guid[16];
  (void)Partition_GetDiskGuid(FuzzDisk::Read, &disk, disk.sectorSize, guid);

  if (list != nullptr) {
    CheckList(list.get(), readerCapacity, disk.sectorSize);
    FUZZ_CHECK(kind != 2);
    static FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
      Partition_PrintTable(sink, (settings & 0x10) != 0, list->head);
    }
    for (const PartitionItem *item = list->head; item != nullptr; item = item->next) {
      bool hidden = Partition_Hide(list.get(), item);
      FUZZ_CHECK(hidden == (item->kind == PARTITION_KIND_BIOS));
    }
  }

  // Growth moves the backup GPT: what was read before reads the same from either copy after.
  if (list != nullptr && list->isGpt != 0 && !hideCapacity) {
    const uint64_t grownCapacity = disk.capacity + 64;
    FuzzDisk grown{disk.data, disk.size, disk.sectorSize, grownCapacity, {}};
    bool rewritten = false;
    if (Partition_FixGptAfterGrow(FuzzDisk::Read, &grown, FuzzDisk::Write, &grown, grown.sectorSize,
                                  grownCapacity, &rewritten) &&
        rewritten) {
      ListPtr after(Partition_ReadTable(FuzzDisk::Read, &grown, grownCapacity, grown.sectorSize));
      FUZZ_CHECK(after != nullptr);
      CheckList(after.get(), grownCapacity, grown.sectorSize);
      // The primary header goes: the backup alone still gives the same entries.
      std::vector<uint8_t> zeros(grown.sectorSize, 0);
      FuzzDisk::Write(&grown, 1, 1, zeros.data());
      ListPtr backup(Partition_ReadTable(FuzzDisk::Read, &grown, grownCapacity, grown.sectorSize));
      FUZZ_CHECK(backup != nullptr);
      FUZZ_CHECK(GptEntries(backup.get()) == GptEntries(after.get()));
    }
  }

  // Extending the last NTFS partition never shrinks it.
  {
    FuzzDisk copy{disk.data, disk.size, disk.sectorSize, disk.capacity, {}};
    const PartitionGeometry geometry{static_cast<uint32_t>(disk.capacity / (16 * 63) + 1), 16, 63};
    uint32_t number = 0;
    uint32_t type = 0;
    uint64_t newSize = 0;
    int result =
        Partition_ExtendLastNtfs(FuzzDisk::Read, &copy, FuzzDisk::Write, &copy, copy.sectorSize,
                                 &geometry, false, &number, &type, &newSize);
    if (result == PARTITION_EXTEND_OK) {
      FUZZ_CHECK(number >= 1 && number <= 4);
      std::vector<uint8_t> before(disk.sectorSize);
      std::vector<uint8_t> after(disk.sectorSize);
      disk.ReadSector(0, before.data());
      copy.ReadSector(0, after.data());
      const uint8_t *oldEntry = before.data() + 446 + 16 * (number - 1);
      const uint8_t *newEntry = after.data() + 446 + 16 * (number - 1);
      FUZZ_CHECK(Endian_LoadLE32(newEntry + 12) >= Endian_LoadLE32(oldEntry + 12));
      FUZZ_CHECK(Endian_LoadLE32(newEntry + 8) == Endian_LoadLE32(oldEntry + 8));
    }
  }
  return list != nullptr;
}

/* The sectors of a disk built with the partition tests' writers, as the input's bytes. */
std::string Image(const partitiontest::MemDisk &disk, uint8_t settings) {
  std::string bytes(1, static_cast<char>(settings));
  uint64_t last = disk.sectors.empty() ? 0 : disk.sectors.rbegin()->first + 1;
  bytes.resize(1 + last * disk.sectorSize, '\0');
  for (const auto &[lba, sector] : disk.sectors) {
    memcpy(&bytes[1 + lba * disk.sectorSize], sector.data(), disk.sectorSize);
  }
  bytes.resize(1 + disk.capacity * disk.sectorSize, '\0');
  return bytes;
}

std::vector<std::string> Seeds() {
  using namespace partitiontest;
  std::vector<std::string> seeds;
  {
    // Two primaries, an extended chain of three logicals, and a BSD disklabel holder.
    MemDisk disk(64);
    uint8_t *mbr = disk.Sector(0);
    PutMbrEntry(mbr, 0, 0x83, 1, 3, 0x80);
    PutMbrEntry(mbr, 1, 0x05, 4, 30);
    PutMbrEntry(mbr, 2, 0xA5, 40, 20);
    PutMbrEntry(mbr, 3, 0x07, 60, 4);
    PutMbrSignature(mbr);
    for (uint32_t i = 0; i < 3; i++) {
      uint8_t *ebr = disk.Sector(4 + 8 * i);
      PutMbrEntry(ebr, 0, i == 1 ? 0x0B : 0x83, 1, 6);
      if (i < 2) {
        PutMbrEntry(ebr, 1, 0x05, 8 * (i + 1), 8);
      }
      PutMbrSignature(ebr);
    }
    PutBsdLabel(disk.Sector(41), {{40, 10, 7}, {50, 10, 1}});
    seeds.push_back(Image(disk, 0x00));
    seeds.push_back(Image(disk, 0x18));
  }
  {
    // The last partition holds NTFS, for the extension.
    MemDisk disk(32);
    uint8_t *mbr = disk.Sector(0);
    PutMbrEntry(mbr, 0, 0x07, 2, 16);
    PutMbrSignature(mbr);
    uint8_t *boot = disk.Sector(2);
    memcpy(boot + 3, "NTFS    ", 8);
    Endian_StoreLE16(boot + 24, 63);
    Endian_StoreLE16(boot + 26, 16);
    seeds.push_back(Image(disk, 0x10));
  }
  for (uint32_t sectorSize : {512u, 4096u}) {
    // A GPT with the smallest entry array, primary and backup.
    MemDisk disk(sectorSize == 512 ? 72 : 16, sectorSize);
    GptLayout layout;
    layout.entryCount = 128;
    const uint64_t firstUsable = 2 + GptArraySectors(disk, layout);
    std::vector<GptPartition> partitions = {
        {0, EFI_SYSTEM, firstUsable, firstUsable + 1, u"EFI"},
        {3, LINUX_FILESYSTEM, firstUsable + 2, firstUsable + 3, u"root"}};
    WriteGpt(&disk, partitions, layout);
    seeds.push_back(Image(disk, sectorSize == 512 ? 0x00 : 0x03));
    seeds.push_back(Image(disk, sectorSize == 512 ? 0x04 : 0x07));
  }
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("partition", SetUp, Run, Seeds)
