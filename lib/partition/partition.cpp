/*
 * Partition tables: reading MBR/EBR chains, BSD disklabels and GPTs into an ordered list, naming
 * and printing partitions, and the few in-place repairs (hiding an MBR entry, moving the backup
 * GPT after growth, extending the last NTFS partition).
 *
 * Every table comes from disk content and may be hostile: each location, count and size is
 * checked before it is used, so a corrupt table fails the read instead of reading out of bounds
 * or looping.
 */
#include "partition.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "endianness.h"
#include "log.h"
#include "panic.h"
#include "util.h"

namespace {

// Turns on-disk partition tables into one sorted list and writes back a few repairs.
// PartitionReadTableInt wraps the read callback in a Disk, looks for a GPT first and otherwise
// walks the MBR and its chain of EBRs. Both paths store raw table images in the list beside the
// items, and tableIndex and slotIndex lead from an MBR or EBR item back to its bytes, which
// Partition_Hide relies on. Partition_FixGptAfterGrow and Partition_ExtendLastNtfs need no list:
// they read, check and write the disk through callbacks.
constexpr uint32_t MIN_SECTOR_SIZE = 512;
// GPT reading sets a tighter limit of its own, since two sectors and the smallest entry array must
// fit one table image; see ReadGptHeader.
constexpr uint32_t MAX_SECTOR_SIZE = 65536;

constexpr uint32_t MBR_DISK_SIGNATURE_OFFSET = 440;
// Four entries of 16 bytes from 446 on end at 510, exactly where the signature starts.
constexpr uint32_t MBR_ENTRIES_OFFSET = 446;
constexpr uint32_t MBR_ENTRY_SIZE = 16;
constexpr uint32_t MBR_ENTRY_COUNT = 4;
constexpr uint32_t MBR_SIGNATURE_OFFSET = 510;
constexpr uint16_t MBR_SIGNATURE = 0xAA55;

constexpr uint8_t TYPE_NTFS = 0x07;
// Written by Partition_Hide over the type byte of an entry.
constexpr uint8_t TYPE_HIDDEN = 0x2D;
// In sector 0 it marks a disk as GPT; GPT items also carry it as their type, because their real
// type is a GUID.
constexpr uint8_t TYPE_PROTECTIVE = 0xEE;

// The table index of an entry is one byte, so a chain holds at most this many tables.
constexpr uint32_t MAX_TABLES = 256;

constexpr uint32_t BSD_MAGIC = 0x82564557;
// The magic number stands at byte 0 of the label and again here; ReadBsdLabel wants both.
constexpr uint32_t BSD_MAGIC2_OFFSET = 132;
constexpr uint32_t BSD_COUNT_OFFSET = 138;
// A 512-byte sector holds 22 slices: 148 + 22 * 16 = 500, and one more would end at 516.
constexpr uint32_t BSD_ENTRIES_OFFSET = 148;
constexpr uint32_t BSD_ENTRY_SIZE = 16;

constexpr uint32_t GPT_SIGNATURE_LOW = 0x20494645;   // "EFI "
constexpr uint32_t GPT_SIGNATURE_HIGH = 0x54524150;  // "PART"
constexpr uint32_t GPT_HEADER_SIZE_OFFSET = 12;
// The checksum covers the header that contains it, so the field counts as zero while the sum is
// taken; see GptHeaderCrc.
constexpr uint32_t GPT_HEADER_CRC_OFFSET = 16;
constexpr uint32_t GPT_MY_LBA_OFFSET = 24;
constexpr uint32_t GPT_ALTERNATE_LBA_OFFSET = 32;
constexpr uint32_t GPT_FIRST_USABLE_OFFSET = 40;
constexpr uint32_t GPT_LAST_USABLE_OFFSET = 48;
constexpr uint32_t GPT_DISK_GUID_OFFSET = 56;
constexpr uint32_t GPT_ENTRY_LBA_OFFSET = 72;
constexpr uint32_t GPT_ENTRY_COUNT_OFFSET = 80;
constexpr uint32_t GPT_ENTRY_SIZE_OFFSET = 84;
constexpr uint32_t GPT_ENTRY_ARRAY_CRC_OFFSET = 88;
// The fields above end at byte 92; a header that claims less cannot be trusted.
constexpr uint32_t GPT_MIN_HEADER_SIZE = 92;
// Equals 128 entries of 128 bytes.
constexpr uint32_t GPT_MIN_ARRAY_BYTES = 16384;
constexpr uint32_t GPT_MIN_ENTRY_SIZE = 128;
constexpr uint32_t GPT_ENTRY_FIRST_LBA_OFFSET = 32;
constexpr uint32_t GPT_ENTRY_LAST_LBA_OFFSET = 40;
constexpr uint32_t GPT_ENTRY_NAME_OFFSET = 56;

constexpr uint32_t NTFS_SECTORS_PER_TRACK_OFFSET = 24;
constexpr uint32_t NTFS_HEADS_OFFSET = 26;

// The read callback with the sector size and capacity that every bounds check needs. A capacity of
// 0 turns the end-of-disk checks off, so code that subtracts from the capacity has to test for 0
// first.
struct Disk {
  PartitionReadFn readFn;
  void *context;
  uint32_t sectorSize;
  uint64_t capacity;  // 0 when unknown

  bool Read(uint64_t firstSector, uint64_t sectorCount, uint8_t *buffer) const {
    // The callback reports success as nonzero.
    return readFn(context, firstSector, sectorCount, buffer) != 0;
  }

  bool ReadSectors(uint64_t firstSector, uint64_t sectorCount, std::vector<uint8_t> *out) const {
    // The product is not checked for overflow, so counts must stay small: callers pass one sector
    // or the few that make up a table image.
    out->assign(sectorCount * sectorSize, 0);
    return Read(firstSector, sectorCount, out->data());
  }

  bool Inside(uint64_t firstSector, uint64_t sectorCount) const {
    // Compares with the room left instead of adding, so a huge count cannot wrap. With capacity
    // 100 and first sector 98, a count of 3 fails because only 2 sectors remain.
    return capacity == 0 || (firstSector < capacity && sectorCount <= capacity - firstSector);
  }

  /* A partition callers may map: it ends on the disk (when the capacity is known) and its byte
   * offset and end fit in 64 bits. */
  bool HoldsPartition(uint64_t startSector, uint64_t sectorCount) const {
    // One past the last sector. An empty partition that starts exactly at the capacity therefore
    // passes here, although Inside would refuse it.
    uint64_t endSector;
    if (__builtin_add_overflow(startSector, sectorCount, &endSector) ||
        endSector > UINT64_MAX / sectorSize) {
      return false;
    }
    return capacity == 0 || endSector <= capacity;
  }
};

void LogEntryOutsideDisk(const char *what, uint64_t startSector, uint64_t sectorCount) {
  Warning("Partition:%s at sector %llu of %llu sectors lies outside the disk.\n", what,
          static_cast<unsigned long long>(startSector),
          static_cast<unsigned long long>(sectorCount));
}

bool SectorSizeIsValid(uint32_t sectorSize) {
  // The lower limit guarantees that a single sector reaches the fixed offsets read without further
  // checks, such as the MBR signature at 510 and the second BSD magic at 132.
  if (sectorSize < MIN_SECTOR_SIZE || sectorSize > MAX_SECTOR_SIZE) {
    Log("Partition:Invalid sector size (%u)\n", sectorSize);
    return false;
  }
  return true;
}

bool IsExtendedType(uint32_t type) {
  // Plain, LBA and Linux extended partitions are followed in the same way.
  return type == 0x05 || type == 0x0F || type == 0x85;
}

// Types whose partition holds a BSD disklabel; in the MBR they make PartitionReadExtended call
// ReadBsdLabel.
bool IsBsdHolderType(uint32_t type) {
  return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

bool HasMbrSignature(const uint8_t *sector) {
  return Endian_LoadLE16(sector + MBR_SIGNATURE_OFFSET) == MBR_SIGNATURE;
}

bool HasGptSignature(const uint8_t *header) {
  return Endian_LoadLE32(header) == GPT_SIGNATURE_LOW &&
         Endian_LoadLE32(header + 4) == GPT_SIGNATURE_HIGH;
}

// Slot 1 starts at byte 462. Inside an entry, byte 0 is the boot flag, byte 4 the type, bytes 8 to
// 11 the start and bytes 12 to 15 the sector count, both little-endian.
const uint8_t *MbrEntry(const uint8_t *sector, uint32_t slot) {
  return sector + MBR_ENTRIES_OFFSET + slot * MBR_ENTRY_SIZE;
}

// One protective entry in any of the four slots is enough, even beside ordinary entries.
bool HasProtectiveEntry(const uint8_t *sector) {
  for (uint32_t slot = 0; slot < MBR_ENTRY_COUNT; slot++) {
    if (MbrEntry(sector, slot)[4] == TYPE_PROTECTIVE) {
      return true;
    }
  }
  return false;
}

/* Sector 0 with 0xAA55 and, unless GPT is skipped, no protective entry. */
bool PartitionHasValidMbr(const Disk &disk, bool skipGpt) {
  std::vector<uint8_t> sector;
  if (!disk.ReadSectors(0, 1, &sector) || !HasMbrSignature(sector.data())) {
    return false;
  }
  // With GPT skipped, a protective entry is no obstacle, and the chain reader lists it like
  // another primary partition.
  return skipGpt || !HasProtectiveEntry(sector.data());
}

/* A GPT signature at LBA 1 (or at the last LBA when the capacity is known) behind a valid
 * protective MBR. */
bool PartitionHasGpt(const Disk &disk, uint64_t capacity, uint8_t *diskGuid) {
  // Detection goes by signatures alone; checksums are left to ReadGptHeader. A disk can therefore
  // count as GPT here and still fail to load.
  std::vector<uint8_t> header;
  bool found = disk.ReadSectors(1, 1, &header) && HasGptSignature(header.data());
  // The capacity argument is separate from disk.capacity: a caller that passes 0 limits the search
  // to LBA 1.
  if (!found && capacity != 0) {
    found = disk.ReadSectors(capacity - 1, 1, &header) && HasGptSignature(header.data());
  }
  if (!found) {
    return false;
  }
  std::vector<uint8_t> mbr;
  // A GPT signature can outlive a disk's conversion back to MBR, so sector 0 has to confirm it.
  if (!disk.ReadSectors(0, 1, &mbr) || !HasMbrSignature(mbr.data()) ||
      !HasProtectiveEntry(mbr.data())) {
    Log("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not "
        "valid\n");
    return false;
  }
  if (diskGuid != nullptr) {
    // Comes from whichever header matched, the primary or the one in the last sector.
    memcpy(diskGuid, header.data() + GPT_DISK_GUID_OFFSET, 16);
  }
  return true;
}

// Clears the checksum field, sums headerSize bytes and puts the old value back, so the header must
// be writable but ends unchanged. The caller must have checked that headerSize lies within the
// sector. The same routine serves for verifying and for sealing a changed header.
uint32_t GptHeaderCrc(uint8_t *header, uint32_t headerSize) {
  uint32_t stored = Endian_LoadLE32(header + GPT_HEADER_CRC_OFFSET);
  Endian_StoreLE32(header + GPT_HEADER_CRC_OFFSET, 0);
  uint32_t computed = Partition_Crc32(header, headerSize);
  Endian_StoreLE32(header + GPT_HEADER_CRC_OFFSET, stored);
  return computed;
}

/*
 * The GPT image: one PARTITION_TABLE_IMAGE_SIZE buffer holding sector 0, the header sector and
 * the entry array.
 */
struct GptImage {
  // With 512-byte sectors the header starts at 512 and the entries at 1024, which leaves 32256 -
  // 1024 = 31232 bytes, or 244 entries of 128 bytes. Larger sectors leave less room, so an entry
  // index fits in one byte.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(PARTITION_TABLE_IMAGE_SIZE, 0);
  // The three fields below stay 0 until ReadGptHeader has accepted the header; ReadGptEntries
  // sizes its read and its loop by them.
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  uint64_t entryArraySectors = 0;

  uint8_t *Header(uint32_t sectorSize) { return bytes.data() + sectorSize; }
  uint8_t *Entries(uint32_t sectorSize) { return bytes.data() + 2 * sectorSize; }
};

/* Reads and checks a GPT header into the image; expectedMyLba is where the header lies. */
bool ReadGptHeader(const Disk &disk, bool backup, GptImage *image) {
  const uint32_t sectorSize = disk.sectorSize;
  // Keeps the later subtraction of two sectors from going below zero and leaves room for the
  // smallest array. Sectors of 4096 bytes pass (8192 against a limit of 15872), sectors of 8192 do
  // not.
  if (2 * sectorSize > PARTITION_TABLE_IMAGE_SIZE - GPT_MIN_ARRAY_BYTES) {
    Log("Partition:Insufficient memory to read the gpt partition table\n");
    return false;
  }
  uint64_t expectedMyLba;
  if (backup) {
    // The backup lies in the last sector, which cannot be found when the capacity is 0 and would
    // be sector 0 itself when it is 1.
    if (disk.capacity < 2) {
      return false;
    }
    expectedMyLba = disk.capacity - 1;
    // Sector 0 is read here as well, so a backup image has the same layout as a primary one.
    if (!disk.Read(0, 1, image->bytes.data()) ||
        !disk.Read(expectedMyLba, 1, image->Header(sectorSize))) {
      return false;
    }
  } else {
    expectedMyLba = 1;
    // Sector 0 and the header are neighbours on the disk and in the image, so one read fills both.
    if (!disk.Read(0, 2, image->bytes.data())) {
      return false;
    }
  }

  uint8_t *header = image->Header(sectorSize);
  if (!HasGptSignature(header)) {
    return false;
  }
  uint32_t headerSize = Endian_LoadLE32(header + GPT_HEADER_SIZE_OFFSET);
  // Must come before the checksum, which runs over headerSize bytes: a larger claim would read
  // past the header sector, a smaller one would leave fields used below unprotected.
  if (headerSize < GPT_MIN_HEADER_SIZE || headerSize > sectorSize) {
    Log("Partition:invalid gpt header size %u\n", headerSize);
    return false;
  }
  uint32_t storedCrc = Endian_LoadLE32(header + GPT_HEADER_CRC_OFFSET);
  uint32_t computedCrc = GptHeaderCrc(header, headerSize);
  if (storedCrc != computedCrc) {
    Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", storedCrc,
        computedCrc);
    return false;
  }
  uint64_t myLba = Endian_LoadLE64(header + GPT_MY_LBA_OFFSET);
  // A header records its own position. One with a good checksum that was copied to another sector
  // is refused here.
  if (myLba != expectedMyLba) {
    Log("Partition:invalid myLba 0x%llx in gpt hdr\n", static_cast<unsigned long long>(myLba));
    return false;
  }

  uint32_t entryCount = Endian_LoadLE32(header + GPT_ENTRY_COUNT_OFFSET);
  uint32_t entrySize = Endian_LoadLE32(header + GPT_ENTRY_SIZE_OFFSET);
  // Widened before multiplying, because two 32-bit factors can exceed 32 bits but not 64.
  uint64_t arrayBytes = static_cast<uint64_t>(entryCount) * entrySize;
  if (arrayBytes < GPT_MIN_ARRAY_BYTES) {
    Log("Partition:GUID Partition Entry array size is less than min size (%d)\n",
        GPT_MIN_ARRAY_BYTES);
    return false;
  }
  // Each entry's raw copy reaches byte 127.
  if (entrySize < GPT_MIN_ENTRY_SIZE) {
    Log("Partition:invalid gpt partition entry size %u\n", entrySize);
    return false;
  }
  // Rounds up to whole sectors: 128 entries of 128 bytes fill 32 sectors of 512, while 130 entries
  // (16640 bytes) take 33.
  uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
  // Tests the rounded size, since whole sectors are read into the image.
  if (arraySectors * sectorSize > PARTITION_TABLE_IMAGE_SIZE - 2 * sectorSize) {
    Log("Partition:Insufficient memory to read the gpt partition table\n");
    return false;
  }
  uint64_t entryLba = Endian_LoadLE64(header + GPT_ENTRY_LBA_OFFSET);
  // The first test matters when the capacity is unknown, because Inside then accepts everything
  // and the end of the array could wrap.
  if (entryLba > UINT64_MAX - arraySectors || !disk.Inside(entryLba, arraySectors)) {
    Log("Partition:gpt partition entry array at 0x%llx lies outside the disk\n",
        static_cast<unsigned long long>(entryLba));
    return false;
  }
  // Set after the last check, so a nonzero count means that the array fits both the image and,
  // where the capacity is known, the disk.
  image->entryCount = entryCount;
  image->entrySize = entrySize;
  image->entryArraySectors = arraySectors;
  return true;
}

/* Reads the entry array the header in the image names and checks its CRC and entries: every
 * entry must lie in the usable range and on the disk. */
bool ReadGptEntries(const Disk &disk, GptImage *image) {
  const uint32_t sectorSize = disk.sectorSize;
  const uint8_t *header = image->Header(sectorSize);
  // Needs a header that ReadGptHeader has accepted: the array size and position are used below
  // without new checks.
  const uint64_t firstUsable = Endian_LoadLE64(header + GPT_FIRST_USABLE_OFFSET);
  const uint64_t lastUsable = Endian_LoadLE64(header + GPT_LAST_USABLE_OFFSET);
  uint8_t *entries = image->Entries(sectorSize);
  if (!disk.Read(Endian_LoadLE64(header + GPT_ENTRY_LBA_OFFSET), image->entryArraySectors,
                 entries)) {
    Log("Partition:Failed to read gpt partition table\n");
    return false;
  }
  uint32_t storedCrc = Endian_LoadLE32(header + GPT_ENTRY_ARRAY_CRC_OFFSET);
  // Covers count times size bytes, not the padding up to the end of the last sector.
  uint32_t computedCrc =
      Partition_Crc32(entries, static_cast<size_t>(image->entryCount) * image->entrySize);
  if (storedCrc != computedCrc) {
    Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", storedCrc,
        computedCrc);
    return false;
  }
  for (uint32_t index = 0; index < image->entryCount; index++) {
    const uint8_t *entry = entries + static_cast<size_t>(index) * image->entrySize;
    // A zero type GUID marks an unused entry, whose other fields are not looked at.
    if (Partition_GuidIsZero(entry)) {
      continue;
    }
    uint64_t firstLba = Endian_LoadLE64(entry + GPT_ENTRY_FIRST_LBA_OFFSET);
    uint64_t lastLba = Endian_LoadLE64(entry + GPT_ENTRY_LAST_LBA_OFFSET);
    // The size is last - first + 1: an inverted or full-range entry has none.
    if (lastLba < firstLba || lastLba - firstLba == UINT64_MAX) {
      Log("Partition:gpt partition entry %u has an invalid range\n", index + 1);
      return false;
    }
    // Both limits are inclusive: an entry may begin at firstUsable and end at lastUsable.
    if (firstLba < firstUsable || lastLba > lastUsable) {
      Log("Partition:gpt partition entry %u lies outside the usable sectors %llu-%llu\n", index + 1,
          static_cast<unsigned long long>(firstUsable),
          static_cast<unsigned long long>(lastUsable));
      return false;
    }
    // The last LBA belongs to the partition, hence the + 1: 2048 to 4095 is 2048 sectors.
    if (!disk.HoldsPartition(firstLba, lastLba - firstLba + 1)) {
      LogEntryOutsideDisk("gpt partition entry", firstLba, lastLba - firstLba + 1);
      return false;
    }
  }
  return true;
}

bool PartitionReadGptTable(const Disk &disk, bool backup, GptImage *image) {
  // The order matters, as the entries are located and sized by the header just checked.
  if (!ReadGptHeader(disk, backup, image) || !ReadGptEntries(disk, image)) {
    return false;
  }
  // PartitionReadTableInt asks for the backup only after the primary has failed, so success here
  // means the primary is unusable.
  if (backup) {
    Log("Partition:Warning: Primary GPT table is corrupt. Use appropriate tools to recover "
        "it.\n");
  }
  return true;
}

// The item and its raw copy are two zeroed allocations, both released by Partition_FreeList.
// Fields a caller leaves alone read as 0. MBR and BSD items keep one raw byte, their type; GPT
// items keep PARTITION_GPT_RAW_COPY_SIZE bytes.
PartitionItem *NewItem(uint32_t rawCopySize) {
  PartitionItem *item = static_cast<PartitionItem *>(Util_SafeCalloc(1, sizeof *item));
  item->rawCopy = static_cast<uint8_t *>(Util_SafeCalloc(1, rawCopySize));
  return item;
}

/* Ascending start, then descending size; equal entries keep their insertion order. */
void AddItem(PartitionList *list, PartitionItem *item) {
  // Walks the links rather than the items, so inserting at the head or the tail needs no special
  // case.
  PartitionItem **link = &list->head;
  while (*link != nullptr) {
    const PartitionItem *existing = *link;
    // Of two items that start at sector 63 with 100 and 50 sectors, the larger goes first. A
    // container thus precedes a smaller partition that begins at the same sector.
    if (existing->startSector > item->startSector ||
        (existing->startSector == item->startSector && existing->sectorCount < item->sectorCount)) {
      break;
    }
    link = &(*link)->next;
  }
  item->next = *link;
  *link = item;
}

// The start is passed in already resolved, because the value inside an EBR entry is relative; the
// size is taken from the entry as it stands. The table and slot indexes must name the place of
// this entry in rawTables, or Partition_Hide would patch another one.
void AddBiosItem(PartitionList *list, uint32_t number, bool container, const uint8_t *entry,
                 uint64_t startSector, uint32_t tableIndex, uint32_t slot) {
  PartitionItem *item = NewItem(1);
  item->number = number;
  item->container = container ? 1 : 0;
  item->boot = entry[0];
  item->kind = PARTITION_KIND_BIOS;
  item->type = entry[4];
  item->startSector = startSector;
  item->sectorCount = Endian_LoadLE32(entry + 12);
  item->tableIndex = static_cast<uint8_t>(tableIndex);
  item->slotIndex = static_cast<uint8_t>(slot);
  item->rawCopy[0] = entry[4];
  AddItem(list, item);
}

// Table n must start at byte n * PARTITION_TABLE_IMAGE_SIZE of rawTables, so the count goes up
// only after the bytes have been added.
bool AppendTable(PartitionList *list, const uint8_t *image) {
  if (!GrowBuf_Append(&list->rawTables, image, PARTITION_TABLE_IMAGE_SIZE)) {
    return false;
  }
  list->tableCount++;
  return true;
}

/* The BSD disklabel behind a holder entry of the MBR: every used slice joins the list. */
bool ReadBsdLabel(const Disk &disk, uint64_t labelSector, uint32_t *counter, PartitionList *list) {
  // Checked before the read, since the label position comes from an MBR entry.
  if (!disk.Inside(labelSector, 1)) {
    Warning("Partition:BSD disklabel at sector %llu lies outside the disk.\n",
            static_cast<unsigned long long>(labelSector));
    return false;
  }
  std::vector<uint8_t> label;
  if (!disk.ReadSectors(labelSector, 1, &label)) {
    return false;
  }
  if (Endian_LoadLE32(label.data()) != BSD_MAGIC ||
      Endian_LoadLE32(label.data() + BSD_MAGIC2_OFFSET) != BSD_MAGIC) {
    Warning("Partition:Invalid slice magic number.\n");
    return false;
  }
  uint32_t sliceCount = Endian_LoadLE16(label.data() + BSD_COUNT_OFFSET);
  // The 16-bit count cannot overflow this sum, and the test keeps the loop below inside the one
  // sector that was read.
  if (BSD_ENTRIES_OFFSET + sliceCount * BSD_ENTRY_SIZE > disk.sectorSize) {
    Warning("Partition:BSD disklabel claims %u slices, more than its sector holds.\n", sliceCount);
    return false;
  }
  for (uint32_t index = 0; index < sliceCount; index++) {
    const uint8_t *entry = label.data() + BSD_ENTRIES_OFFSET + index * BSD_ENTRY_SIZE;
    uint8_t fileSystemType = entry[12];
    // Unused slices are skipped without drawing a number from the counter.
    if (fileSystemType == 0) {
      continue;
    }
    // Taken as an absolute disk sector; the start of the holder partition is not added.
    uint32_t sliceStart = Endian_LoadLE32(entry + 4);
    uint32_t sliceSize = Endian_LoadLE32(entry);
    if (!disk.HoldsPartition(sliceStart, sliceSize)) {
      LogEntryOutsideDisk("BSD slice", sliceStart, sliceSize);
      return false;
    }
    PartitionItem *item = NewItem(1);
    // Slices share the counter with the entries of EBRs, so numbers from 5 up do not clash between
    // the two. The table index stays 0 because the label itself is not kept in rawTables.
    item->number = (*counter)++;
    item->kind = PARTITION_KIND_BSD;
    item->type = fileSystemType;
    item->sectorCount = sliceSize;
    item->startSector = sliceStart;
    item->slotIndex = static_cast<uint8_t>(index);
    item->rawCopy[0] = fileSystemType;
    AddItem(list, item);
  }
  return true;
}

/*
 * One MBR (base = offset = 0) or EBR (at base + offset) of the chain. Extended entries are
 * followed at once, so the entries of a chain are met in chain order.
 */
bool PartitionReadExtended(const Disk &disk, uint64_t base, uint64_t offset, uint32_t *counter,
                           std::vector<uint64_t> *visited, PartitionList *list) {
  // Reads one table, stores its image, then walks its four slots and calls itself for the next EBR
  // as soon as it meets the link. A false return at any depth fails the whole read, and the partly
  // filled list is freed by PartitionReadTableInt.
  const uint64_t tableSector = base + offset;
  // The position this table will take in rawTables. Index 0 is recognised as the MBR, so the first
  // call needs an empty list.
  const uint32_t tableIndex = static_cast<uint32_t>(list->tableCount);
  const bool isMbr = tableIndex == 0;

  // Also bounds the depth of the recursion.
  if (tableIndex >= MAX_TABLES) {
    Warning("Partition:Extended partition chain holds more than %u tables.\n", MAX_TABLES);
    return false;
  }
  // A chain that points back to an earlier table would otherwise be read again until the table
  // limit stopped it.
  if (std::find(visited->begin(), visited->end(), tableSector) != visited->end()) {
    Warning("Partition:Extended partition chain loops back to sector %llu.\n",
            static_cast<unsigned long long>(tableSector));
    return false;
  }
  visited->push_back(tableSector);
  // The subtraction of tableSector from the capacity below depends on this check.
  if (!disk.Inside(tableSector, 1)) {
    Warning("Partition:Partition table at sector %llu lies outside the disk.\n",
            static_cast<unsigned long long>(tableSector));
    return false;
  }

  // A table image is 32256 bytes of sectors from the table on, cut at the end of the disk.
  uint64_t sectorCount = (PARTITION_TABLE_IMAGE_SIZE + disk.sectorSize - 1) / disk.sectorSize;
  // At 512 bytes per sector an image takes 63 sectors. A table at sector 90 of a 100-sector disk
  // is cut to 10, and the rest of the image stays zero.
  if (disk.capacity != 0) {
    sectorCount = std::min(sectorCount, disk.capacity - tableSector);
  }
  std::vector<uint8_t> sectors;
  if (!disk.ReadSectors(tableSector, sectorCount, &sectors)) {
    return false;
  }
  std::vector<uint8_t> image(PARTITION_TABLE_IMAGE_SIZE, 0);
  // Larger sectors rarely divide the image evenly: 8 sectors of 4096 are 32768 bytes, of which the
  // first 32256 are kept.
  memcpy(image.data(), sectors.data(), std::min<size_t>(sectors.size(), image.size()));
  if (!HasMbrSignature(image.data())) {
    Log("Partition:Invalid sector magic number.\n");
    return false;
  }
  // Stored before the slots are walked, so that the tables reached from here get higher indexes
  // than this one.
  if (!AppendTable(list, image.data())) {
    return false;
  }

  bool extendedSeen = false;
  bool dataSeen = false;
  for (uint32_t slot = 0; slot < MBR_ENTRY_COUNT; slot++) {
    const uint8_t *entry = MbrEntry(image.data(), slot);
    uint8_t type = entry[4];
    uint32_t entryLba = Endian_LoadLE32(entry + 8);
    if (type == 0) {
      continue;
    }
    // Where the entry lands: data entries of an EBR count from the EBR, links from the base.
    uint64_t startSector = entryLba;
    // With the extended partition at 10000, a link of 5000 leads to an EBR at 15000, and a data
    // entry of 63 in that EBR starts at 15063. MBR entries are absolute already.
    if (!isMbr) {
      startSector += (IsExtendedType(type) ? base : tableSector);
    }
    const uint32_t sectorCount = Endian_LoadLE32(entry + 12);
    // Checked only for entries the list takes: an ignored second extended entry stays ignored.
    auto holds = [&] {
      if (disk.HoldsPartition(startSector, sectorCount)) {
        return true;
      }
      LogEntryOutsideDisk("Partition table entry", startSector, sectorCount);
      return false;
    };
    if (IsExtendedType(type)) {
      // A second extended entry is passed over with a warning, whereas other format errors in the
      // chain fail the read.
      if (extendedSeen) {
        Warning(
            "Partition:Partition table has a bad format.  Ignoring additional extended "
            "partition.\n");
        continue;
      }
      extendedSeen = true;
      if (!holds()) {
        return false;
      }
      if (isMbr) {
        // MBR entries are numbered by slot, 1 to 4, so an empty slot leaves a gap.
        AddBiosItem(list, slot + 1, true, entry, startSector, tableIndex, slot);
        // The start of the extended partition becomes the base for the whole chain below it, and
        // offset 0 makes the first EBR lie exactly there.
        if (!PartitionReadExtended(disk, entryLba, 0, counter, visited, list)) {
          return false;
        }
      } else {
        AddBiosItem(list, (*counter)++, true, entry, startSector, tableIndex, slot);
        // The base stays the same from link to link; only the offset changes.
        if (!PartitionReadExtended(disk, base, entryLba, counter, visited, list)) {
          return false;
        }
      }
    } else if (IsBsdHolderType(type)) {
      // A disklabel is accepted directly under the MBR only, so a holder type inside an EBR fails
      // the read.
      if (!isMbr) {
        Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
        return false;
      }
      if (!holds()) {
        return false;
      }
      AddBiosItem(list, slot + 1, true, entry, startSector, tableIndex, slot);
      // The label sits in the second sector of the holder. Widening first keeps the + 1 from
      // wrapping at the largest 32-bit start.
      if (!ReadBsdLabel(disk, static_cast<uint64_t>(entryLba) + 1, counter, list)) {
        return false;
      }
    } else if (isMbr) {
      if (!holds()) {
        return false;
      }
      AddBiosItem(list, slot + 1, false, entry, startSector, tableIndex, slot);
    } else {
      // An EBR describes one data partition, so a second one is taken as corruption.
      if (dataSeen) {
        Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
        return false;
      }
      dataSeen = true;
      if (!holds()) {
        return false;
      }
      // Numbers continue in the order the chain is walked, not in the order of the sorted list.
      AddBiosItem(list, (*counter)++, false, entry, startSector, tableIndex, slot);
    }
  }
  return true;
}

// Relies on ReadGptEntries having checked every used entry, so ranges are not tested again here.
void AddGptItems(PartitionList *list, GptImage *image, uint32_t sectorSize) {
  // The EFI System type in stored byte order, the same GUID that GPT_TYPE_NAMES spells as text.
  // Items of this type get the boot flag.
  static const uint8_t efiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  const uint8_t *entries = image->Entries(sectorSize);
  for (uint32_t index = 0; index < image->entryCount; index++) {
    const uint8_t *entry = entries + static_cast<size_t>(index) * image->entrySize;
    if (Partition_GuidIsZero(entry)) {
      continue;
    }
    uint64_t firstLba = Endian_LoadLE64(entry + GPT_ENTRY_FIRST_LBA_OFFSET);
    uint64_t lastLba = Endian_LoadLE64(entry + GPT_ENTRY_LAST_LBA_OFFSET);
    PartitionItem *item = NewItem(PARTITION_GPT_RAW_COPY_SIZE);
    // Unused entries keep their number: if entry 2 is empty, the partition in entry 3 is still
    // number 3.
    item->number = index + 1;
    item->boot = memcmp(entry, efiSystem, sizeof efiSystem) == 0 ? 1 : 0;
    item->kind = PARTITION_KIND_GPT;
    item->type = TYPE_PROTECTIVE;
    item->startSector = firstLba;
    item->sectorCount = lastLba - firstLba + 1;
    item->slotIndex = static_cast<uint8_t>(index);
    // The raw copy packs the two GUIDs (bytes 0 to 31) and the 72-byte name (bytes 56 to 127) next
    // to each other. Partition_GetTypeName and Partition_GetGptEntry read the type GUID from its
    // start.
    memcpy(item->rawCopy, entry, 32);
    memcpy(item->rawCopy + 32, entry + GPT_ENTRY_NAME_OFFSET, 72);
    AddItem(list, item);
  }
}

PartitionList *PartitionReadTableInt(PartitionReadFn readFn, void *context, uint64_t capacity,
                                     uint32_t sectorSize, bool skipGpt) {
  if (!SectorSizeIsValid(sectorSize)) {
    return nullptr;
  }
  const Disk disk{readFn, context, sectorSize, capacity};
  // From here on a failing path has to release the list through Partition_FreeList.
  PartitionList *list = static_cast<PartitionList *>(Util_SafeCalloc(1, sizeof *list));
  GrowBuf_Init(&list->rawTables);

  // Once a GPT is detected there is no way back to the MBR path: if neither copy can be loaded,
  // the result is null.
  if (!skipGpt && PartitionHasGpt(disk, capacity, nullptr)) {
    GptImage image;
    bool read = PartitionReadGptTable(disk, false, &image);
    // The backup is found through the capacity, so with an unknown capacity only the primary is
    // tried. The same image buffer is used again, and its sizes are set anew when the backup
    // header is accepted.
    if (!read && capacity != 0) {
      read = PartitionReadGptTable(disk, true, &image);
    }
    if (read && AppendTable(list, image.bytes.data())) {
      AddGptItems(list, &image, sectorSize);
      list->isGpt = 1;
      return list;
    }
    Log("Partition:Warning: Both Primary and Secondary GPT tables are corrupt\n");
    Partition_FreeList(list);
    return nullptr;
  }

  if (PartitionHasValidMbr(disk, skipGpt)) {
    // Numbers 1 to 4 belong to the MBR slots, so logical partitions and BSD slices begin at 5.
    uint32_t counter = 5;
    std::vector<uint64_t> visited;
    if (PartitionReadExtended(disk, 0, 0, &counter, &visited, list)) {
      list->isGpt = 0;
      return list;
    }
  }
  Partition_FreeList(list);
  return nullptr;
}

/* GUID text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in its stored (mixed-endian) byte form. */
constexpr uint8_t HexDigit(char c) {
  // Expects a valid hex digit and does not report others; its input is the GUID literals below.
  return static_cast<uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : c - 'a' + 10);
}

// The first three groups are stored with their bytes reversed and the last two as written:
// "C12A7328-F81F-11D2" becomes 28 73 2A C1 1F F8 D2 11. The text must have the full 36 characters.
constexpr std::array<uint8_t, 16> StoredGuid(const char *text) {
  auto byteAt = [text](int position) {
    return static_cast<uint8_t>((HexDigit(text[position]) << 4) | HexDigit(text[position + 1]));
  };
  std::array<uint8_t, 16> bytes{};
  bytes[0] = byteAt(6);
  bytes[1] = byteAt(4);
  bytes[2] = byteAt(2);
  bytes[3] = byteAt(0);
  bytes[4] = byteAt(11);
  bytes[5] = byteAt(9);
  bytes[6] = byteAt(16);
  bytes[7] = byteAt(14);
  bytes[8] = byteAt(19);
  bytes[9] = byteAt(21);
  for (int i = 0; i < 6; i++) {
    // The last group starts at character 24, two characters per byte.
    bytes[10 + i] = byteAt(24 + 2 * i);
  }
  return bytes;
}

struct TypeName {
  uint32_t type;
  const char *name;
};

// Searched from the top by LookUpTypeName, so the order of rows is free as long as no type appears
// twice.
constexpr TypeName MBR_TYPE_NAMES[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x2D, "Ostrel Hidden"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xAF, "HFS+"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFB, "zelt"},
    {0xFC, "brnCore"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};

// Numbers without a row, such as 15 and 16, read as "Unknown".
constexpr TypeName BSD_TYPE_NAMES[] = {
    {0, "Empty"},    {1, "Swap"},   {2, "Version 6"}, {3, "Version 7"},
    {4, "System V"}, {5, "4.1BSD"}, {6, "Version 8"}, {7, "4.2BSD"},
    {8, "MSDOS"},    {9, "4.4LFS"}, {10, "Unknown"},  {11, "HPFS"},
    {12, "ISO9660"}, {13, "Boot"},  {14, "Vinum"},    {17, "Linux"},
};

// Holds the GUID in stored byte order, so it can be compared directly with the start of an item's
// raw copy.
struct GuidName {
  std::array<uint8_t, 16> guid;
  const char *name;
};

// The system's own cluster file system, core-dump and reserved types have no GUID assigned yet;
// such partitions read as "Unknown".
constexpr GuidName GPT_TYPE_NAMES[] = {
    {StoredGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), "Basic Data"},
    {StoredGuid("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"), "Linux Swap"},
    {StoredGuid("E6D6D379-F507-44C2-A23C-238F2A3DF928"), "Linux Lvm"},
    {StoredGuid("A19D880F-05FC-4D3B-A006-743F0F84911E"), "Linux Raid"},
    {StoredGuid("8DA63339-0007-60C0-C436-083AC8230908"), "Linux Reserved"},
    {StoredGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), "Efi System"},
    {StoredGuid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), "Microsoft Reserved"},
    {StoredGuid("AF9B60A0-1431-4F62-BC68-3311714A69AD"), "Windows LDM Data"},
    {StoredGuid("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"), "Windows LDM Metadata"},
    {StoredGuid("024DEE41-33E7-11D3-9D69-0008C781F39F"), "Legacy Mbr"},
    {StoredGuid("E2A1E728-32E3-11D6-A682-7B03A0000000"), "HP Service"},
    {StoredGuid("48465300-0000-11AA-AA11-00306543ECAC"), "Apple HFS"},
    {StoredGuid("00000000-0000-0000-0000-000000000000"), "Empty"},
};

// The array is passed by reference so that its length is known and both tables can share the loop.
template <size_t N>
const char *LookUpTypeName(const TypeName (&table)[N], uint32_t type) {
  for (const TypeName &row : table) {
    if (row.type == type) {
      return row.name;
    }
  }
  return "Unknown";
}

}  // namespace

PartitionList *Partition_ReadTable(PartitionReadFn readFn, void *context, uint64_t capacity,
                                   uint32_t sectorSize) {
  return PartitionReadTableInt(readFn, context, capacity, sectorSize, false);
}

// Treats the disk as MBR even when it carries a GPT; the protective entry then shows up as a
// partition.
PartitionList *Partition_ReadTableNoGpt(PartitionReadFn readFn, void *context, uint64_t capacity,
                                        uint32_t sectorSize) {
  return PartitionReadTableInt(readFn, context, capacity, sectorSize, true);
}

void Partition_FreeList(PartitionList *list) {
  if (list == nullptr) {
    return;
  }
  PartitionItem *item = list->head;
  while (item != nullptr) {
    // Saved first, because the link is gone once the item is freed.
    PartitionItem *next = item->next;
    free(item->rawCopy);
    free(item);
    item = next;
  }
  GrowBuf_Destroy(&list->rawTables);
  free(list);
}

// Starts at the given item rather than at the list, so a tail of the list can be printed.
// Containers are extended partitions, EBR links and BSD holders.
void Partition_PrintTable(FILE *stream, bool skipContainers, const PartitionItem *first) {
  fputs("Nr      Start       Size Type Id Sytem                   \n", stream);
  fputs("-- ---------- ---------- ---- -- ------------------------\n", stream);
  for (const PartitionItem *item = first; item != nullptr; item = item->next) {
    if (skipContainers && item->container) {
      continue;
    }
    fprintf(stream, "%2d %10lld %10lld %4s %2X %s\n", static_cast<int>(item->number),
            static_cast<long long>(item->startSector), static_cast<long long>(item->sectorCount),
            Partition_GetKindName(item->kind), item->type, Partition_GetTypeName(item));
  }
}

const char *Partition_GetTypeName(const PartitionItem *partition) {
  switch (partition->kind) {
    case PARTITION_KIND_BIOS:
      return LookUpTypeName(MBR_TYPE_NAMES, partition->type);
    case PARTITION_KIND_BSD:
      return LookUpTypeName(BSD_TYPE_NAMES, partition->type);
    case PARTITION_KIND_GPT:
      for (const GuidName &row : GPT_TYPE_NAMES) {
        // GPT items share one type number, so the name is found through the type GUID in the raw
        // copy.
        if (memcmp(row.guid.data(), partition->rawCopy, row.guid.size()) == 0) {
          return row.name;
        }
      }
      return "Unknown";
    default:
      return "Bug!";
  }
}

const char *Partition_GetKindName(uint32_t kind) {
  switch (kind) {
    case PARTITION_KIND_BIOS:
      return "BIOS";
    case PARTITION_KIND_BSD:
      return "BSD";
    case PARTITION_KIND_GPT:
      return "GPT";
    default:
      return "Unknown";
  }
}

bool Partition_IsExtended(const PartitionItem *partition) {
  switch (partition->kind) {
    case PARTITION_KIND_BIOS:
      return IsExtendedType(partition->type);
    case PARTITION_KIND_BSD:
    case PARTITION_KIND_GPT:
      return false;
    default:
      // A kind outside the three is a programming error, unlike in Partition_GetKindName, which
      // answers "Unknown".
      NOT_REACHED();
  }
}

bool Partition_Hide(PartitionList *list, const PartitionItem *partition) {
  // Confirms that the item's indexes fall inside this list's raw tables before they become an
  // offset. Requiring the BIOS kind keeps out BSD slices, whose table index of 0 would otherwise
  // point at the MBR.
  if (list == nullptr || partition == nullptr || partition->kind != PARTITION_KIND_BIOS ||
      partition->tableIndex >= list->tableCount || partition->slotIndex >= MBR_ENTRY_COUNT ||
      static_cast<uint64_t>(list->tableCount) * PARTITION_TABLE_IMAGE_SIZE >
          list->rawTables.length) {
    return false;
  }
  // Table 1, slot 2 gives 32256 + 446 + 32 = 32734.
  uint8_t *entry = list->rawTables.data +
                   static_cast<size_t>(partition->tableIndex) * PARTITION_TABLE_IMAGE_SIZE +
                   MBR_ENTRIES_OFFSET + partition->slotIndex * MBR_ENTRY_SIZE;
  // Changes the image in memory only: writing it to disk is left to the caller, and the item
  // itself still shows its old type.
  entry[0] = 0;
  entry[4] = TYPE_HIDDEN;
  return true;
}

bool Partition_GetGptEntry(const PartitionItem *partition, uint8_t guid[16]) {
  if (partition->kind != PARTITION_KIND_GPT) {
    return false;
  }
  // Copies the type GUID, the first 16 bytes of the entry.
  memcpy(guid, partition->rawCopy, 16);
  return true;
}

bool Partition_GuidIsZero(const uint8_t guid[16]) {
  for (int i = 0; i < 16; i++) {
    if (guid[i] != 0) {
      return false;
    }
  }
  return true;
}

bool Partition_GetMbrSignature(PartitionReadFn readFn, void *context, uint32_t sectorSize,
                               uint32_t *signature) {
  if (!SectorSizeIsValid(sectorSize)) {
    return false;
  }
  // The capacity is not needed, as only sector 0 is read.
  const Disk disk{readFn, context, sectorSize, 0};
  std::vector<uint8_t> sector;
  if (!disk.ReadSectors(0, 1, &sector) || !HasMbrSignature(sector.data())) {
    return false;
  }
  *signature = Endian_LoadLE32(sector.data() + MBR_DISK_SIGNATURE_OFFSET);
  return true;
}

bool Partition_GetDiskGuid(PartitionReadFn readFn, void *context, uint32_t sectorSize,
                           uint8_t guid[16]) {
  if (!SectorSizeIsValid(sectorSize)) {
    return false;
  }
  const Disk disk{readFn, context, sectorSize, 0};
  // With capacity 0 the search stops at LBA 1, so a disk whose primary header is damaged gives no
  // GUID.
  return PartitionHasGpt(disk, 0, guid);
}

// Returns 1 for GPT, 0 for MBR and 2 for neither, also when the sector size is invalid. It goes by
// signatures, so 1 does not promise that Partition_ReadTable will succeed.
int Partition_GetTableKind(PartitionReadFn readFn, void *context, uint64_t capacity,
                           uint32_t sectorSize, bool skipGpt) {
  if (!SectorSizeIsValid(sectorSize)) {
    return 2;
  }
  const Disk disk{readFn, context, sectorSize, capacity};
  if (!skipGpt && PartitionHasGpt(disk, capacity, nullptr)) {
    return 1;
  }
  return PartitionHasValidMbr(disk, skipGpt) ? 0 : 2;
}

bool Partition_FixGptAfterGrow(PartitionReadFn readFn, void *readContext, PartitionWriteFn writeFn,
                               void *writeContext, uint32_t sectorSize, uint64_t newCapacity,
                               bool *rewritten) {
  // Cleared before the first return, so that a true result can be told apart: nothing to do, or
  // tables written.
  if (rewritten != nullptr) {
    *rewritten = false;
  }
  if (!SectorSizeIsValid(sectorSize)) {
    return false;
  }
  const Disk disk{readFn, readContext, sectorSize, newCapacity};
  // Capacity 0 keeps detection to the primary, the copy the rest of the work starts from. A disk
  // without a GPT needs no repair and counts as success.
  if (!PartitionHasGpt(disk, 0, nullptr)) {
    return true;
  }

  // The primary is checked as the reader checks it: a damaged table is not spread to the end.
  GptImage image;
  if (!ReadGptHeader(disk, false, &image)) {
    Log("Partition:Failed reading primary GPT header.\n");
    return false;
  }
  if (!ReadGptEntries(disk, &image)) {
    Log("Partition:Failed reading primary partition table.\n");
    return false;
  }

  uint8_t *header = image.Header(sectorSize);
  const uint32_t headerSize = Endian_LoadLE32(header + GPT_HEADER_SIZE_OFFSET);
  const uint64_t arraySectors = image.entryArraySectors;
  // Kept aside because the same buffer is turned into the backup header first and back into the
  // primary afterwards.
  const uint64_t primaryEntryLba = Endian_LoadLE64(header + GPT_ENTRY_LBA_OFFSET);
  const uint64_t oldLastUsable = Endian_LoadLE64(header + GPT_LAST_USABLE_OFFSET);
  const uint64_t firstUsable = Endian_LoadLE64(header + GPT_FIRST_USABLE_OFFSET);
  // Growing only: the backup must land after the primary array and keep every usable sector.
  if (newCapacity < arraySectors + 2 || newCapacity - 2 - arraySectors < oldLastUsable ||
      newCapacity - 2 - arraySectors < firstUsable ||
      newCapacity - 1 - arraySectors < primaryEntryLba + arraySectors) {
    Log("Partition:Capacity of %llu sectors cannot hold the GPT.\n",
        static_cast<unsigned long long>(newCapacity));
    return false;
  }
  // The last sector takes the header, the sectors just before it the array. With 1000000 sectors
  // and an array of 32, the header goes to 999999, the array to 999967 through 999998, and the
  // last usable sector becomes 999966.
  const uint64_t backupHeaderLba = newCapacity - 1;
  const uint64_t backupEntryLba = newCapacity - 1 - arraySectors;
  const uint64_t newLastUsable = newCapacity - 2 - arraySectors;

  Endian_StoreLE64(header + GPT_MY_LBA_OFFSET, backupHeaderLba);
  Endian_StoreLE64(header + GPT_ALTERNATE_LBA_OFFSET, 1);
  Endian_StoreLE64(header + GPT_ENTRY_LBA_OFFSET, backupEntryLba);
  Endian_StoreLE64(header + GPT_LAST_USABLE_OFFSET, newLastUsable);
  // Has to follow the other field changes, since the sum covers them.
  Endian_StoreLE32(header + GPT_HEADER_CRC_OFFSET, GptHeaderCrc(header, headerSize));
  // The backup is written before the primary. If a write fails up to that point, LBA 1 still holds
  // the old header, which describes the old layout.
  if (!writeFn(writeContext, backupHeaderLba, 1, header)) {
    Log("Partition:Failed writing backup GPT header.\n");
    return false;
  }
  // The entries are unchanged, so the array checksum in the header stays valid and the primary
  // array need not be written again.
  if (!writeFn(writeContext, backupEntryLba, arraySectors, image.Entries(sectorSize))) {
    Log("Partition:Failed writing backup partition table.\n");
    return false;
  }

  // Turns the buffer back into the primary by swapping the two positions and restoring the array
  // location; the new last usable sector stays.
  Endian_StoreLE64(header + GPT_MY_LBA_OFFSET, 1);
  Endian_StoreLE64(header + GPT_ALTERNATE_LBA_OFFSET, backupHeaderLba);
  Endian_StoreLE64(header + GPT_ENTRY_LBA_OFFSET, primaryEntryLba);
  Endian_StoreLE32(header + GPT_HEADER_CRC_OFFSET, GptHeaderCrc(header, headerSize));
  if (!writeFn(writeContext, 1, 1, header)) {
    Log("Partition:Failed writing primary GPT header.\n");
    return false;
  }
  if (rewritten != nullptr) {
    *rewritten = true;
  }
  return true;
}

int Partition_ExtendLastNtfs(PartitionReadFn readFn, void *readContext, PartitionWriteFn writeFn,
                             void *writeContext, uint32_t sectorSize,
                             const PartitionGeometry *geometry, bool dryRun,
                             uint32_t *partitionNumber, uint32_t *partitionType,
                             uint64_t *newSizeBytes) {
  VERIFY(geometry != nullptr);
  uint64_t capacity;
  // The MBR stores sector counts in 32 bits. The limit of 2^32 sectors is 2 TiB at 512 bytes each,
  // and it makes the later narrowing of the new size lossless.
  if (__builtin_mul_overflow(static_cast<uint64_t>(geometry->cylinders) * geometry->heads,
                             static_cast<uint64_t>(geometry->sectors), &capacity) ||
      capacity >= (1ull << 32)) {
    Log("Partition:resize skipped because capacity > 2TB\n");
    return PARTITION_EXTEND_CAPACITY_TOO_BIG;
  }
  if (!SectorSizeIsValid(sectorSize)) {
    return PARTITION_EXTEND_MBR_IO_FAILED;
  }
  const Disk disk{readFn, readContext, sectorSize, 0};
  std::vector<uint8_t> mbr;
  if (!disk.ReadSectors(0, 1, &mbr)) {
    Log("Partition:resize skipped; failed reading master boot record.\n");
    return PARTITION_EXTEND_MBR_IO_FAILED;
  }
  if (!HasMbrSignature(mbr.data())) {
    Log("Partition:resize skipped because partition table unrecognized.\n");
    return PARTITION_EXTEND_NO_SIGNATURE;
  }

  static const uint8_t emptyEntry[MBR_ENTRY_SIZE] = {};
  int slot = MBR_ENTRY_COUNT - 1;
  // Finds the last used slot, which is last by position in the table and not necessarily on the
  // disk. A slot counts as empty only if all 16 bytes are zero.
  while (slot >= 0 && memcmp(MbrEntry(mbr.data(), slot), emptyEntry, MBR_ENTRY_SIZE) == 0) {
    slot--;
  }
  if (slot < 0) {
    Log("Partition:resize skipped because no partitions were found.\n");
    return PARTITION_EXTEND_NO_PARTITIONS;
  }
  uint8_t *entry = mbr.data() + MBR_ENTRIES_OFFSET + slot * MBR_ENTRY_SIZE;
  const uint8_t type = entry[4];
  if (type != TYPE_NTFS) {
    Log("Partition:resize skipped; unsupported for partition type %u\n", type);
    return PARTITION_EXTEND_UNSUPPORTED;
  }
  const uint32_t startLba = Endian_LoadLE32(entry + 8);
  const uint32_t oldCount = Endian_LoadLE32(entry + 12);
  std::vector<uint8_t> bootRecord;
  if (!disk.ReadSectors(startLba, 1, &bootRecord)) {
    Log("Partition:resize skipped; can't read volume boot record at sector %u\n", startLba);
    return PARTITION_EXTEND_BAD_BOOT_RECORD;
  }
  // The type byte alone is not proof, so the name at byte 3 of the volume's first sector has to
  // agree.
  if (memcmp(bootRecord.data() + 3, "NTFS", 4) != 0) {
    Log("Partition:resize skipped because filesystem signature is not NTFS.\n");
    return PARTITION_EXTEND_UNSUPPORTED;
  }
  const uint32_t heads = Endian_LoadLE16(bootRecord.data() + NTFS_HEADS_OFFSET);
  const uint32_t sectorsPerTrack =
      Endian_LoadLE16(bootRecord.data() + NTFS_SECTORS_PER_TRACK_OFFSET);
  // Both values come from disk and form the divisor below.
  if (heads == 0 || sectorsPerTrack == 0) {
    Log("Partition:resize skipped; volume boot record gives no geometry.\n");
    return PARTITION_EXTEND_BAD_BOOT_RECORD;
  }
  // Rounds down to whole cylinders. With 255 heads, 63 sectors per track and 20000000 sectors,
  // 16065 sectors per cylinder give 1244 cylinders and an end at 19984860; a partition starting at
  // 2048 then gets 19982812 sectors.
  const uint64_t cylinders = capacity / (static_cast<uint64_t>(heads) * sectorsPerTrack);
  const uint64_t newEnd = cylinders * heads * sectorsPerTrack;
  // Never shrink the partition under its file system.
  if (newEnd <= startLba || newEnd - startLba < oldCount) {
    Log("Partition:resize skipped; the partition would not grow.\n");
    return PARTITION_EXTEND_BAD_BOOT_RECORD;
  }
  const uint32_t newCount = static_cast<uint32_t>(newEnd - startLba);
  // The cylinder field has 10 bits, so larger disks are recorded as 1023; the 32-bit count stored
  // below carries the real size.
  const uint32_t endCylinder =
      (cylinders == 0 || cylinders > 1024) ? 1023 : static_cast<uint32_t>(cylinders - 1);
  entry[5] = static_cast<uint8_t>(heads - 1);
  // Byte 6 carries the sector in its low six bits and cylinder bits 8 and 9 on top; byte 7 holds
  // the low eight. Cylinder 1023 with 63 sectors gives 0xFF in both.
  entry[6] = static_cast<uint8_t>(((endCylinder >> 2) & 0xC0) | (sectorsPerTrack & 0x3F));
  entry[7] = static_cast<uint8_t>(endCylinder & 0xFF);
  Endian_StoreLE32(entry + 12, newCount);

  // The outputs are filled in before the write, so a dry run gets them too, and so does a caller
  // whose write fails. Earlier returns leave them untouched.
  if (partitionNumber != nullptr) {
    *partitionNumber = static_cast<uint32_t>(slot) + 1;
  }
  if (partitionType != nullptr) {
    *partitionType = type;
  }
  if (newSizeBytes != nullptr) {
    *newSizeBytes = static_cast<uint64_t>(newCount) * sectorSize;
  }
  // Rewrites sector 0 alone; growing the file system into the new space is left to others.
  if (!dryRun && !writeFn(writeContext, 0, 1, mbr.data())) {
    Log("Partition:ExtendToFill failed writing updated MBR.\n");
    return PARTITION_EXTEND_MBR_IO_FAILED;
  }
  return PARTITION_EXTEND_OK;
}

// One checksum for headers and entry arrays, used both to check what was read and to seal what is
// written.
uint32_t Partition_Crc32(const void *bytes, size_t length) {
  return Util_Crc32(static_cast<const uint8_t *>(bytes), length);
}
