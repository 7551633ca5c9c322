/*
 * Disk geometry: the capacity rules of both adapter classes at every boundary, whole-cylinder
 * rounding, and the geometry guessed from MBRs written with known geometries.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "diskGeometry.h"
#include "endianness.h"

namespace {

constexpr uint32_t kIde = DISKGEOMETRY_ADAPTER_IDE;
constexpr uint32_t kScsi = DISKGEOMETRY_ADAPTER_SCSI;
constexpr uint32_t kLsiLogic = 3;
// This is 2^31 cylinders of 255 * 63 = 16065 sectors. Half of 16065 is 8032.5, so the product
// 16065 * 2^31 is written as 8032 * 2^32 plus 2^31. One sector less gives 2147483647 cylinders,
// and from the limit on the count stays there, so it fits a signed 32-bit number.
constexpr uint64_t kScsiLimit = 8032ULL * (1ULL << 32) + (1ULL << 31);

struct CapacityCase {
  uint32_t adapter;
  uint64_t capacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

void PrintTo(const CapacityCase &c, std::ostream *out) {
  *out << "adapter " << c.adapter << " capacity " << c.capacity;
}

/*
 * Physical geometry.
 */

class FromCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(FromCapacityTest, GivesTheRowsGeometry) {
  const CapacityCase &c = GetParam();
  // The sevens show that each field is really written. A capacity of 0 makes the call return
  // false, yet it must still set 0/1/1.
  DiskGeometry geometry = {7, 7, 7};
  EXPECT_EQ(DiskGeometry_FromCapacity(c.adapter, c.capacity, &geometry), c.capacity != 0);
  EXPECT_EQ(geometry.cylinders, c.cylinders);
  EXPECT_EQ(geometry.heads, c.heads);
  EXPECT_EQ(geometry.sectors, c.sectors);
}

// Divisions round down. IDE uses 16 heads of 63 sectors, so 1000000 / 1008 gives 992 cylinders,
// capped at 16383. SCSI starts with 64 heads of 32 sectors, goes to 128 heads at 2097152 sectors
// (2097152 / 4096 = 512) and to 255 heads of 63 at 4194304 (4194304 / 16065 = 261). Below one
// cylinder the heads shrink, as in 2047 / 32 = 63, and below one track the sectors do.
INSTANTIATE_TEST_SUITE_P(
    Rows, FromCapacityTest,
    ::testing::Values(
        CapacityCase{kIde, 0, 0, 1, 1}, CapacityCase{kScsi, 0, 0, 1, 1},
        CapacityCase{kIde, 1, 1, 1, 1}, CapacityCase{kIde, 62, 1, 1, 62},
        CapacityCase{kIde, 63, 1, 1, 63}, CapacityCase{kIde, 1007, 1, 15, 63},
        CapacityCase{kIde, 1008, 1, 16, 63}, CapacityCase{kIde, 1000000, 992, 16, 63},
        CapacityCase{kIde, 16515071, 16383, 16, 63}, CapacityCase{kIde, 16515072, 16383, 16, 63},
        CapacityCase{kIde, UINT64_MAX, 16383, 16, 63}, CapacityCase{kScsi, 1, 1, 1, 1},
        CapacityCase{kScsi, 31, 1, 1, 31}, CapacityCase{kScsi, 32, 1, 1, 32},
        CapacityCase{kScsi, 2047, 1, 63, 32}, CapacityCase{kScsi, 2048, 1, 64, 32},
        CapacityCase{kScsi, 2097151, 1023, 64, 32}, CapacityCase{kScsi, 2097152, 512, 128, 32},
        CapacityCase{kScsi, 4194303, 1023, 128, 32}, CapacityCase{kScsi, 4194304, 261, 255, 63},
        CapacityCase{kScsi, kScsiLimit - 1, 2147483647, 255, 63},
        CapacityCase{kScsi, kScsiLimit, 2147483647, 255, 63},
        CapacityCase{kScsi, UINT64_MAX, 2147483647, 255, 63},
        // Every adapter other than IDE follows the SCSI rules.
        CapacityCase{kLsiLogic, 2048, 1, 64, 32}, CapacityCase{kLsiLogic, 1008, 1, 31, 32}));

/*
 * BIOS geometry.
 */

class BiosFromCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(BiosFromCapacityTest, GivesTheRowsGeometry) {
  const CapacityCase &c = GetParam();
  DiskGeometry geometry = {7, 7, 7};
  DiskGeometry_BiosFromCapacity(c.adapter, c.capacity, &geometry);
  EXPECT_EQ(geometry.cylinders, c.cylinders);
  EXPECT_EQ(geometry.heads, c.heads);
  EXPECT_EQ(geometry.sectors, c.sectors);
}

// For IDE the heads double whenever the cylinders would pass 1024: 1032192 is exactly 1024 * 16 *
// 63, and one sector more moves to 32 heads, where 1032193 / 2016 gives 512. After 128 heads comes
// 255 instead of 256, so 8257537 / 16065 gives 514. From 16450560 sectors on the result stays at
// 1024/255/63. The last SCSI row shows that its cylinders have no such cap: 33554432 / 16065 gives
// 2088.
INSTANTIATE_TEST_SUITE_P(
    Rows, BiosFromCapacityTest,
    ::testing::Values(
        CapacityCase{kIde, 0, 0, 1, 1}, CapacityCase{kIde, 1000, 1, 15, 63},
        CapacityCase{kIde, 1032192, 1024, 16, 63}, CapacityCase{kIde, 1032193, 512, 32, 63},
        CapacityCase{kIde, 2064384, 1024, 32, 63}, CapacityCase{kIde, 2064385, 512, 64, 63},
        CapacityCase{kIde, 4128768, 1024, 64, 63}, CapacityCase{kIde, 4128769, 512, 128, 63},
        CapacityCase{kIde, 8257536, 1024, 128, 63}, CapacityCase{kIde, 8257537, 514, 255, 63},
        CapacityCase{kIde, 16450559, 1023, 255, 63}, CapacityCase{kIde, 16450560, 1024, 255, 63},
        CapacityCase{kIde, UINT64_MAX, 1024, 255, 63},
        // SCSI keeps its physical geometry at every size.
        CapacityCase{kScsi, 2097152, 512, 128, 32}, CapacityCase{kScsi, 16450560, 1024, 255, 63},
        CapacityCase{kScsi, 33554432, 2088, 255, 63}));

/*
 * Whole cylinders.
 */

struct RoundCase {
  uint32_t adapterClass;
  uint64_t capacity;
  bool ok;
  uint32_t wholeCylinderCapacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

void PrintTo(const RoundCase &c, std::ostream *out) {
  *out << "class " << c.adapterClass << " capacity " << c.capacity;
}

class RoundCapacityTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundCapacityTest, CutsToWholeCylinders) {
  const RoundCase &c = GetParam();
  DiskGeometry geometry = {};
  // Starts at a value no row expects, so an output left unwritten is noticed.
  uint32_t rounded = 7;
  ASSERT_EQ(DiskGeometry_RoundCapacity(c.adapterClass, c.capacity, &rounded, &geometry), c.ok);
  // A capacity above 32 bits is refused with no promise about the outputs, so the zeros in those
  // rows are not compared. A refusal for less than one cylinder is checked in full: it gives 0
  // sectors and 0 cylinders with the usual heads and sectors.
  if (!c.ok && c.capacity > UINT32_MAX) {
    return;
  }
  EXPECT_EQ(rounded, c.wholeCylinderCapacity);
  EXPECT_EQ(geometry.cylinders, c.cylinders);
  EXPECT_EQ(geometry.heads, c.heads);
  EXPECT_EQ(geometry.sectors, c.sectors);
}

// The result is cylinders * heads * sectors. For example 1000000 / 1008 gives 992, and 992 * 1008
// = 999936; for SCSI, 4194304 / 16065 gives 261, and 261 * 16065 = 4192965. The IDE capacity of
// 16514064 is exactly 16383 * 1008, and one sector less loses a whole cylinder.
INSTANTIATE_TEST_SUITE_P(
    Rows, RoundCapacityTest,
    ::testing::Values(RoundCase{kIde, 1000000, true, 999936, 992, 16, 63},
                      RoundCase{kIde, 1007, false, 0, 0, 16, 63},
                      RoundCase{kIde, 1008, true, 1008, 1, 16, 63},
                      RoundCase{kIde, 16514063, true, 16513056, 16382, 16, 63},
                      // Above the largest IDE geometry the capacity stays as it is.
                      RoundCase{kIde, 16514064, true, 16514064, 16383, 16, 63},
                      RoundCase{kIde, 20000000, true, 20000000, 16383, 16, 63},
                      RoundCase{kScsi, 2047, false, 0, 0, 64, 32},
                      RoundCase{kScsi, 2048, true, 2048, 1, 64, 32},
                      RoundCase{kScsi, 2097151, true, 2095104, 1023, 64, 32},
                      RoundCase{kScsi, 2097152, true, 2097152, 512, 128, 32},
                      RoundCase{kScsi, 4194303, true, 4190208, 1023, 128, 32},
                      RoundCase{kScsi, 4194304, true, 4192965, 261, 255, 63},
                      RoundCase{kScsi, UINT32_MAX, true, 4294961685, 267349, 255, 63},
                      // Too large for the 32-bit result: refused, not truncated.
                      RoundCase{kScsi, 1ULL << 32, false, 0, 0, 0, 0},
                      RoundCase{kIde, 1ULL << 32, false, 0, 0, 0, 0}));

/*
 * The geometry an MBR was written with.
 */

struct Chs {
  uint32_t cylinder;
  uint32_t head;
  uint32_t sector;
};

struct MbrEntrySpec {
  uint8_t type;
  uint32_t startLba;
  uint32_t count;
  Chs start;
  Chs end;
};

// Packs an address into the three bytes of an MBR entry: the head, then the sector in the low six
// bits with cylinder bits 8 and 9 above it, then the low eight cylinder bits. Cylinder 1022
// (0x3FE) with sector 63 gives 0xFF and 0xFE in the last two. Higher cylinder bits are cut off, so
// cylinders are stored modulo 1024.
void PutChs(uint8_t *bytes, const Chs &chs) {
  bytes[0] = static_cast<uint8_t>(chs.head);
  bytes[1] = static_cast<uint8_t>((chs.sector & 0x3F) | ((chs.cylinder >> 8) << 6));
  bytes[2] = static_cast<uint8_t>(chs.cylinder & 0xFF);
}

// Builds a sector with up to four entries of 16 bytes from offset 446. More must not be passed,
// since 446 + 4 * 16 = 510 is where the signature begins. Unused slots and the first byte of each
// entry stay zero.
std::array<uint8_t, 512> Mbr(const std::vector<MbrEntrySpec> &entries, bool signature = true) {
  std::array<uint8_t, 512> sector{};
  for (size_t i = 0; i < entries.size(); i++) {
    uint8_t *entry = sector.data() + 446 + 16 * i;
    PutChs(entry + 1, entries[i].start);
    entry[4] = entries[i].type;
    PutChs(entry + 5, entries[i].end);
    Endian_StoreLE32(entry + 8, entries[i].startLba);
    Endian_StoreLE32(entry + 12, entries[i].count);
  }
  if (signature) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }
  return sector;
}

/* LBA of a CHS address under a geometry. */
constexpr uint32_t Lba(uint32_t cylinder, uint32_t head, uint32_t sector, uint32_t heads,
                       uint32_t sectors) {
  // Sectors count from 1, cylinders and heads from 0, hence the - 1. Head 1, sector 1 of cylinder
  // 0 with 63 sectors per track is LBA 63.
  return (cylinder * heads + head) * sectors + sector - 1;
}

/* A partition from (cylinder 0, head 1, sector 1) to the last sector of endCylinder. */
MbrEntrySpec WholeCylinders(uint32_t endCylinder, uint32_t heads, uint32_t sectors) {
  // Head 1, sector 1 lies one full track into the disk, so its LBA equals the sectors per track.
  // For 1022/255/63 the partition runs from LBA 63 to 1023 * 16065 - 1 = 16434494, both included,
  // which explains the + 1 in the count.
  uint32_t startLba = sectors;
  uint32_t endLba = Lba(endCylinder, heads - 1, sectors, heads, sectors);
  return {0x83, startLba, endLba - startLba + 1, {0, 1, 1}, {endCylinder, heads - 1, sectors}};
}

struct GuessCase {
  const char *name;
  std::array<uint8_t, 512> sector;
  uint64_t capacity;
  int result;
  DiskGeometry geometry;
};

void PrintTo(const GuessCase &c, std::ostream *out) {
  *out << c.name;
}

class GuessFromMbrTest : public ::testing::TestWithParam<GuessCase> {};

TEST_P(GuessFromMbrTest, FindsTheGeometryTheEntriesAgreeOn) {
  const GuessCase &c = GetParam();
  DiskGeometry geometry = {7, 7, 7};
  ASSERT_EQ(DiskGeometry_GuessFromMBR(c.sector.data(), c.capacity, &geometry), c.result);
  // On failure the geometry passed in must be left alone, so the expected value is then the 7/7/7
  // it started with.
  DiskGeometry expected = c.result == 0 ? c.geometry : DiskGeometry{7, 7, 7};
  EXPECT_TRUE(DiskGeometry_Equal(&geometry, &expected))
      << geometry.cylinders << "/" << geometry.heads << "/" << geometry.sectors;
}

std::vector<GuessCase> GuessCases() {
  // Both ends have to agree with their LBAs under the geometry found. The start fixes the sectors
  // per track, as head 1, sector 1 is LBA 63; the end then fixes the heads.
  const MbrEntrySpec to1022 = WholeCylinders(1022, 255, 63);
  // Ends at head 200 of cylinder 1000: the largest head seen (200) is not the geometry's.
  const MbrEntrySpec midCylinder = {
      0x83, 63, Lba(1000, 200, 63, 255, 63) - 63 + 1, {0, 1, 1}, {1000, 200, 63}};
  // Starts past cylinder 1023: both ends hold the largest CHS value.
  const MbrEntrySpec beyondChs = {0x07, 16450560, 4000000, {1023, 254, 63}, {1023, 254, 63}};
  // Cylinder 1030 stored modulo 1024.
  const MbrEntrySpec wrapped = {0x83,
                                Lba(1030, 0, 1, 16, 63),
                                Lba(1034, 15, 63, 16, 63) - Lba(1030, 0, 1, 16, 63) + 1,
                                {6, 0, 1},
                                {10, 15, 63}};
  // Claims to start at LBA 0 while its LBA is 63: no geometry puts it there.
  const MbrEntrySpec contradictory = {0x83, 63, 1000, {0, 0, 1}, {5, 3, 10}};
  // The expected cylinders come from the disk's capacity and not from the partition's end:
  // 20971520 / 16065 gives 1305, and 1100000 / 1008 gives 1091. An entry needs both a type and a
  // sector count to be used. In the modulo row, cylinder 1030 is stored as 6, so CHS and LBA
  // differ by 1024 whole cylinders of 1008 sectors and must still be seen to agree.
  return {
      {"no signature", Mbr({to1022}, false), 20971520, -1, {}},
      {"four empty entries", Mbr({}), 20971520, -1, {}},
      {"type without sectors", Mbr({{0x83, 63, 0, {0, 1, 1}, {10, 254, 63}}}), 20971520, -1, {}},
      {"sectors without type", Mbr({{0x00, 63, 1000, {0, 1, 1}, {10, 254, 63}}}), 20971520, -1, {}},
      {"ends at cylinder 1022 of 255/63", Mbr({to1022}), 20971520, 0, {1305, 255, 63}},
      {"16 heads", Mbr({WholeCylinders(99, 16, 63)}), 100800, 0, {100, 16, 63}},
      {"64 heads of 32 sectors", Mbr({WholeCylinders(9, 64, 32)}), 20480, 0, {10, 64, 32}},
      {"second entry beyond CHS", Mbr({to1022, beyondChs}), 20971520, 0, {1305, 255, 63}},
      {"cylinder stored modulo 1024", Mbr({wrapped}), 1100000, 0, {1091, 16, 63}},
      {"narrowed by the first entry", Mbr({midCylinder}), 20971520, 0, {1305, 255, 63}},
      {"empty slot before the entry", Mbr({{}, to1022}), 20971520, 0, {1305, 255, 63}},
      {"contradictory entry", Mbr({contradictory}), 20971520, -1, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Mbrs, GuessFromMbrTest, ::testing::ValuesIn(GuessCases()));

}  // namespace
