/*
 * Disk geometry from a capacity, whole-cylinder rounding, and the geometry an MBR was written
 * with.
 */
#include "diskGeometry.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "endianness.h"

namespace {

// Computes cylinder, head and sector counts for a disk, either from its capacity in sectors or
// from its partition table. The capacity functions choose head and sector counts by comparing the
// capacity with fixed limits and then divide, with separate rules for IDE and for other adapters.
// DiskGeometry_GuessFromMBR instead looks for head and sector counts under which the CHS values of
// the used partition entries agree with their LBAs: ReadTuple unpacks the entries, and AllFit and
// TupleFits test each candidate. Results are stored through Set, which cuts values to 32 bits, so
// its callers bound them first.
void Set(DiskGeometry *geometry, uint64_t cylinders, uint64_t heads, uint64_t sectors) {
  geometry->cylinders = static_cast<uint32_t>(cylinders);
  geometry->heads = static_cast<uint32_t>(heads);
  geometry->sectors = static_cast<uint32_t>(sectors);
}

/* Keeps the cylinders within a signed 32-bit value. */
constexpr uint64_t kScsiLargestRuleEnd = 8032ULL * (1ULL << 32) + (1ULL << 31);

/*
 * The MBR guess.
 */

constexpr size_t kMbrEntriesOffset = 446;
// Four entries of 16 bytes from offset 446 end at 510, where the signature stands.
constexpr size_t kMbrEntrySize = 16;
constexpr size_t kMbrEntryCount = 4;
constexpr uint16_t kMbrSignature = 0xAA55;
constexpr uint32_t kMaxHeads = 255;
constexpr uint32_t kMaxSectors = 63;

/* One end of an entry: the CHS value stored in it and the LBA it stands for. */
struct MbrTuple {
  uint32_t head;
  uint32_t sector;
  uint32_t cylinder;
  uint64_t lba;
};

struct MbrEntry {
  MbrTuple start;
  MbrTuple end;
};

// The top two bits of the sector byte are bits 8 and 9 of the cylinder: FE FF FF reads as head
// 254, sector 63, cylinder 255 + 768 = 1023.
MbrTuple ReadTuple(const uint8_t *chs, uint64_t lba) {
  MbrTuple tuple;
  tuple.head = chs[0];
  tuple.sector = chs[1] & 0x3F;
  tuple.cylinder = chs[2] + (static_cast<uint32_t>(chs[1] >> 6) << 8);
  tuple.lba = lba;
  return tuple;
}

bool TupleFits(const MbrTuple &tuple, uint32_t heads, uint32_t sectors, bool isStart) {
  if (heads > kMaxHeads) {
    return false;
  }
  // LBA 2048 with 255 heads and 63 sectors is track 32 with 32 left over, so cylinder 0, head 32,
  // sector 33, as sectors count from 1. Both divisors must be at least 1, which the caller's
  // starting values ensure.
  uint64_t track = tuple.lba / sectors;
  uint64_t computedCylinder = track / heads;
  uint64_t cylinder = tuple.cylinder;
  // Only ten bits of the cylinder are stored, so one reduced modulo 1024 fits too, as does one
  // that is one or two too low.
  if (tuple.lba % sectors + 1 == tuple.sector && track % heads == tuple.head &&
      (cylinder == computedCylinder || cylinder == computedCylinder % 1024 ||
       computedCylinder == cylinder + 1 || computedCylinder == cylinder + 2)) {
    return true;
  }
  /* Entries past the reach of CHS hold the largest value they can. */
  if (tuple.head == heads - 1 && tuple.sector == sectors &&
      ((computedCylinder == 1023 && cylinder == 1022) ||
       (computedCylinder > 1023 && (cylinder == 1022 || cylinder == 1023)))) {
    return true;
  }
  return isStart && tuple.head == 0 && tuple.sector == 1 &&
         ((computedCylinder == 1022 && cylinder == 1022) ||
          (computedCylinder >= 1023 && (cylinder == 1022 || cylinder == 1023)));
}

bool AllFit(const MbrEntry *entries, size_t count, uint32_t heads, uint32_t sectors) {
  for (size_t i = 0; i < count; i++) {
    if (!TupleFits(entries[i].start, heads, sectors, true) ||
        !TupleFits(entries[i].end, heads, sectors, false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DiskGeometry_FromCapacity(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry) {
  if (capacity == 0) {
    Set(geometry, 0, 1, 1);
    return false;
  }
  if (adapter == DISKGEOMETRY_ADAPTER_IDE) {
    if (capacity < 63) {
      Set(geometry, 1, 1, capacity);
    } else if (capacity < 1008) {
      Set(geometry, 1, capacity / 63, 63);
    } else if (capacity < 16515072) {
      // 1008 is 16 * 63. The limit 16515072 is 16384 * 1008, so the quotient is at most 16383, the
      // value also kept for larger disks.
      Set(geometry, capacity / 1008, 16, 63);
    } else {
      Set(geometry, 16383, 16, 63);
    }
    return true;
  }
  if (capacity < 32) {
    Set(geometry, 1, 1, capacity);
  } else if (capacity < 2048) {
    Set(geometry, 1, capacity / 32, 32);
  } else if (capacity < 2097152) {
    Set(geometry, capacity / 2048, 64, 32);
  } else if (capacity < 4194304) {
    Set(geometry, capacity / 4096, 128, 32);
  } else if (capacity < kScsiLargestRuleEnd) {
    Set(geometry, capacity / 16065, 255, 63);
  } else {
    Set(geometry, 2147483647, 255, 63);
  }
  return true;
}

void DiskGeometry_BiosFromCapacity(uint32_t adapter, uint64_t capacity, DiskGeometry *geometry) {
  // IDE disks of up to 1024 * 1008 sectors keep the plain rules. Above that the head count grows
  // with the capacity so that the cylinders never pass 1024: 1032193 / 2016 gives 512.
  if (adapter != DISKGEOMETRY_ADAPTER_IDE || capacity < 1032193) {
    DiskGeometry_FromCapacity(adapter, capacity, geometry);
  } else if (capacity <= 2064384) {
    Set(geometry, capacity / 2016, 32, 63);
  } else if (capacity <= 4128768) {
    Set(geometry, capacity / 4032, 64, 63);
  } else if (capacity <= 8257536) {
    Set(geometry, capacity / 8064, 128, 63);
  } else if (capacity <= 16450559) {
    Set(geometry, capacity / 16065, 255, 63);
  } else {
    Set(geometry, 1024, 255, 63);
  }
}

bool DiskGeometry_RoundCapacity(uint32_t adapterClass, uint64_t capacity,
                                uint32_t *wholeCylinderCapacity, DiskGeometry *geometry) {
  if (capacity > UINT32_MAX) {
    return false;
  }
  uint64_t cylinders;
  uint64_t heads;
  uint64_t sectors;
  if (adapterClass == DISKGEOMETRY_ADAPTER_IDE) {
    heads = 16;
    sectors = 63;
    // From 16383 * 1008 = 16514064 sectors up, the capacity is returned unrounded.
    if (capacity > 16514063) {
      Set(geometry, 16383, heads, sectors);
      *wholeCylinderCapacity = static_cast<uint32_t>(capacity);
      return true;
    }
    cylinders = capacity / 1008;
  } else {
    heads = 64;
    sectors = 32;
    cylinders = capacity / 2048;
    // Larger cylinders are tried until the count fits in 1023: 5000000 sectors give 2441, then
    // 1220, then 311, and 311 * 16065 = 4996215 is the rounded capacity. The last step takes
    // whatever count comes out.
    if (cylinders > 1023) {
      heads = 128;
      cylinders = capacity / 4096;
    }
    if (cylinders > 1023) {
      heads = 255;
      sectors = 63;
      cylinders = capacity / 16065;
    }
  }
  Set(geometry, cylinders, heads, sectors);
  *wholeCylinderCapacity = static_cast<uint32_t>(cylinders * heads * sectors);
  // Below one cylinder the outputs are still set, to zero cylinders and zero capacity, but the
  // result is false.
  return cylinders != 0;
}

int DiskGeometry_GuessFromMBR(const uint8_t *sector, uint64_t capacity, DiskGeometry *geometry) {
  if (Endian_LoadLE16(sector + 510) != kMbrSignature) {
    return -1;
  }
  std::array<MbrEntry, kMbrEntryCount> entries;
  size_t count = 0;
  uint32_t largestHead = 0;
  uint32_t largestSector = 1;
  for (size_t i = 0; i < kMbrEntryCount; i++) {
    const uint8_t *entry = sector + kMbrEntriesOffset + i * kMbrEntrySize;
    uint32_t numSectors = Endian_LoadLE32(entry + 12);
    if (entry[4] == 0 || numSectors == 0) {
      continue;
    }
    // Held in 64 bits, so that start plus length cannot wrap.
    uint64_t startLba = Endian_LoadLE32(entry + 8);
    MbrEntry &found = entries[count++];
    found.start = ReadTuple(entry + 1, startLba);
    found.end = ReadTuple(entry + 5, startLba + numSectors - 1);
    largestHead = std::max({largestHead, found.start.head, found.end.head});
    largestSector = std::max({largestSector, found.start.sector, found.end.sector});
  }
  if (count == 0) {
    return -1;
  }
  // Heads count from 0 and sectors from 1, so only heads needs the extra one. The stored values
  // are lower bounds, which is why the search below only goes up from them.
  uint32_t heads = largestHead + 1;
  uint32_t sectors = largestSector;
  bool found = AllFit(entries.data(), count, heads, sectors);
  if (!found) {
    if (sectors > kMaxSectors) {
      return -1;
    }
    /* The first entry's two ends pin down multiples of the track and cylinder sizes. */
    const MbrEntry &first = entries[0];
    // Taking off sector - 1 gives the first LBA of the track: 2048 - 33 + 1 = 2016 = 32 * 63. The
    // values are signed because an odd entry can bring them below zero.
    int64_t startTrackLba = static_cast<int64_t>(first.start.lba) - first.start.sector + 1;
    int64_t endTrackLba = static_cast<int64_t>(first.end.lba) - first.end.sector + 1;
    uint32_t candidateHeads = heads;
    for (uint32_t trySectors = sectors; !found && trySectors <= kMaxSectors; trySectors++) {
      if (startTrackLba % trySectors != 0 || endTrackLba % trySectors != 0) {
        continue;
      }
      // Likewise, taking off the head leaves a multiple of the head count: 2016 / 63 - 32 = 0.
      // This only narrows the candidates; AllFit then checks the cylinders and the other entries.
      int64_t startHeads = startTrackLba / trySectors - first.start.head;
      int64_t endHeads = endTrackLba / trySectors - first.end.head;
      for (uint32_t tryHeads = candidateHeads; tryHeads <= kMaxHeads; tryHeads++) {
        if (startHeads % tryHeads == 0 && endHeads % tryHeads == 0 &&
            AllFit(entries.data(), count, tryHeads, trySectors)) {
          heads = tryHeads;
          sectors = trySectors;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      return -1;
    }
  }
  uint64_t cylinders = capacity / sectors / heads;
  Set(geometry, std::min<uint64_t>(cylinders, UINT32_MAX), heads, sectors);
  return 0;
}

bool DiskGeometry_Equal(const DiskGeometry *a, const DiskGeometry *b) {
  return a->cylinders == b->cylinders && a->heads == b->heads && a->sectors == b->sectors;
}
