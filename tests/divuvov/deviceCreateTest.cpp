/*
 * Raw-device facts through injected ioctl answers (IDE, SCSI and devices that answer neither),
 * the partition list's sanity rules, the match of a link's extents against the device's
 * partitions, and the comparison of the partitions seen through a disk with the device's.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "descriptor.h"
#include "deviceCreate.h"
#include "deviceCreateInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "fileIO.h"
#include "mbrImageTestSupport.h"
#include "objLib.h"
#include "partition.h"

namespace {

// Hands the list back to DeviceCreate_FreePartitionList when its ListPtr goes out of scope, so a
// test that leaves early through a fatal assertion still releases it. unique_ptr does not call the
// deleter for a null pointer.
struct ListDeleter {
  void operator()(DevicePartitionList *list) const { DeviceCreate_FreePartitionList(list); }
};
using ListPtr = std::unique_ptr<DevicePartitionList, ListDeleter>;

/*
 * Device facts through the ioctl seam. The "device" is a plain file whose first sector the test
 * writes; every ioctl on it is answered here.
 */

struct Answers {
  // An empty optional makes FakeIoctl refuse the request, while a zero is a real answer: the row
  // with 0 bytes succeeds with capacity 0. The rows of FactsCase fill this struct by position, so
  // the order of the fields must stay.
  std::optional<uint64_t> sizeBytes;   /* BLKGETSIZE64 */
  std::optional<uint64_t> sizeSectors; /* BLKGETSIZE */
  // A plain flag is enough here, because FakeIoctl lets this request succeed or fail without
  // writing any data.
  bool scsi = false;                   /* SCSI_IOCTL_GET_IDLUN */
  // Answers HDIO_GET_IDENTITY. The code under test may still reject what it gets, as the rows with
  // 17 heads, 64 sectors or 0 cylinders show.
  std::optional<DiskGeometry> identity;
  std::optional<DiskGeometry> kernelGeometry; /* HDIO_GETGEO */
};

// The ioctl hook is a bare function pointer without a context argument, so the answers have to be
// global. SetUp empties them and the test body copies in its row before it opens the device.
Answers answers;
// The commands in the order they came, refused ones included. Tests judge what was asked as well
// as what came out, so this is cleared before the hook is installed.
std::vector<unsigned long> asked;

// Stands in for ioctl(2): fills the argument and returns 0 when there is an answer, otherwise sets
// errno and returns -1. A command outside the five cases ends in the same refusal.
int FakeIoctl(int /* fd */, unsigned long command, void *argument) {
  asked.push_back(command);
  bool answered = false;
  switch (command) {
    case BLKGETSIZE64:
      // The assignment inside the condition is intended: it records whether the request succeeds
      // and guards the dereference of the optional in one step. The cases below use the same form.
      if ((answered = answers.sizeBytes.has_value())) {
        *static_cast<uint64_t *>(argument) = *answers.sizeBytes;
      }
      break;
    case BLKGETSIZE:
      // BLKGETSIZE reports 512-byte sectors in an unsigned long, BLKGETSIZE64 bytes in a 64-bit
      // integer, so the two casts differ. 65536 here and 65536 * 512 there describe the same disk.
      if ((answered = answers.sizeSectors.has_value())) {
        *static_cast<unsigned long *>(argument) = *answers.sizeSectors;
      }
      break;
    case SCSI_IOCTL_GET_IDLUN:
      answered = answers.scsi;
      break;
    case HDIO_GET_IDENTITY:
      // Just the three geometry words are written; the rest of hd_driveid stays as the caller left
      // it. They are 16 bits wide, which the largest value in the rows, 16383, fits.
      if ((answered = answers.identity.has_value())) {
        auto *identity = static_cast<struct hd_driveid *>(argument);
        identity->cyls = static_cast<unsigned short>(answers.identity->cylinders);
        identity->heads = static_cast<unsigned short>(answers.identity->heads);
        identity->sectors = static_cast<unsigned short>(answers.identity->sectors);
      }
      break;
    case HDIO_GETGEO:
      // Heads and sectors are single bytes in hd_geometry, so an answer can hold at most 255 of
      // either. The start member is left untouched.
      if ((answered = answers.kernelGeometry.has_value())) {
        auto *geometry = static_cast<struct hd_geometry *>(argument);
        geometry->heads = static_cast<unsigned char>(answers.kernelGeometry->heads);
        geometry->sectors = static_cast<unsigned char>(answers.kernelGeometry->sectors);
        geometry->cylinders = static_cast<unsigned short>(answers.kernelGeometry->cylinders);
      }
      break;
    default:
      break;
  }
  if (!answered) {
    // ENOTTY is what a driver reports for a request it does not know, so a fallback to the next
    // request is tested under the errno it would meet on a real device.
    errno = ENOTTY;
    return -1;
  }
  return 0;
}

bool WasAsked(unsigned long command) {
  return std::find(asked.begin(), asked.end(), command) != asked.end();
}

/* 255/63 layout: one partition from track 1 to the end of cylinder 1. */
MbrImage Mbr255(uint64_t capacity) {
  MbrImage image(capacity);
  // 255 heads of 63 sectors make 16065 sectors a cylinder. The partition starts at 63 and is 2 *
  // 16065 - 63 = 32067 long, so its last sector is 32129, the final one of the second cylinder.
  // The 255/63 geometry expected in the rows with an MBR follows from such an end.
  image.AddPrimary(0, 0x83, 63, 2 * 16065 - 63);
  return image;
}

// One row: the first members say what the device answers and holds, the rest what must come out.
// Capacity counts sectors, not bytes. When errorCode is no success the members after it are
// fillers, since the test returns before it compares them.
struct FactsCase {
  const char *name;
  Answers answers;
  bool withMbr; /* sector 0 holds Mbr255 */
  DivuVovError errorCode;
  uint64_t capacity;
  bool ide;
  DiskGeometry physical;
  DiskGeometry bios;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in its
// messages; without it a failing row would be shown as raw bytes.
void PrintTo(const FactsCase &c, std::ostream *out) {
  *out << c.name;
}

// Runs a row with FakeIoctl in place of the real call. The hook is installed after DivuVov_Init
// and taken out before DivuVov_Exit, and the answers start empty so that no row inherits those of
// the one before.
class DeviceFactsTest : public ::testing::TestWithParam<FactsCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    answers = {};
    asked.clear();
    // The function that was installed before is kept, because TearDown has to put it back for the
    // tests that follow in the same process.
    previous_ = AIOMgr_SetIoctlFunction(FakeIoctl);
  }
  void TearDown() override {
    AIOMgr_SetIoctlFunction(previous_);
    DivuVov_Exit();
  }

  // Writes the image to a plain file, opens it for reading and returns the handle, which the
  // caller closes. The checks are EXPECT and not ASSERT because a fatal assertion cannot be used
  // in a function that returns a value.
  uint32_t OpenDevice(const MbrImage &image) {
    std::string path = dir_ / "device";
    EXPECT_TRUE(image.WriteFile(path));
    ObjLibOpenParams params = {};
    params.path = path.c_str();
    params.access = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    uint32_t handleId = 0;
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &handleId)));
    return handleId;
  }

  TempDir dir_;
  AIOMgrIoctlFn previous_ = nullptr;
};

// Feeds one row to DeviceCreateReadFacts and checks both its results and which requests it made to
// get them.
TEST_P(DeviceFactsTest, ClassifiesAndMeasuresTheDevice) {
  const FactsCase &c = GetParam();
  answers = c.answers;
  // The file is 64 sectors long whatever the row says: the capacity has to come from the ioctl
  // answers, and of the file only the MBR matters.
  uint32_t handleId = OpenDevice(c.withMbr ? Mbr255(64) : MbrImage(64));
  LogCapture log;
  // The outputs start with values that differ from the expected ones, 7 or true, so an output that
  // was left unwritten shows up as a failure. For ide this covers the SCSI rows.
  uint64_t capacity = 7;
  DiskGeometry physical = {7, 7, 7};
  DiskGeometry bios = {7, 7, 7};
  bool ide = true;
  DivuVovError error =
      DeviceCreateReadFacts(handleId, "/dev/fake", &capacity, &physical, &bios, &ide);
  // Closed before the first fatal assertion, so a failing row does not leave the handle open while
  // TearDown shuts the library down.
  ObjLib_Close(&handleId);
  ASSERT_EQ(DivuVov_ErrorCode(error), c.errorCode);
  if (c.errorCode != DIVUVOV_SUCCESS) {
    EXPECT_TRUE(log.Saw("DIVUVOV-DEVCRL: Unable to retrieve capacity.\n"));
    return;
  }
  EXPECT_EQ(capacity, c.capacity);
  EXPECT_EQ(ide, c.ide);
  EXPECT_TRUE(DiskGeometry_Equal(&physical, &c.physical))
      << physical.cylinders << "/" << physical.heads << "/" << physical.sectors;
  EXPECT_TRUE(DiskGeometry_Equal(&bios, &c.bios))
      << bios.cylinders << "/" << bios.heads << "/" << bios.sectors;
  // A geometry found in the MBR is not asked of the kernel.
  EXPECT_EQ(WasAsked(HDIO_GETGEO), !c.withMbr);
  // The identity request comes into play only after SCSI_IOCTL_GET_IDLUN has failed; a device that
  // answers as SCSI must not be asked for it.
  EXPECT_EQ(WasAsked(HDIO_GET_IDENTITY), !c.answers.scsi);
  EXPECT_EQ(log.Count("DIVUVOV-DEVCRL: Facts for /dev/fake: Cap="), 1u);
}

// Where neither MBR nor kernel gives a usable geometry, it is derived from the capacity: 2097152 /
// (128 * 32) = 512 cylinders, 1000000 / (16 * 63) = 992, 65536 / (64 * 32) = 32, rounded down.
// With an MBR the heads and sectors come from there: 20971520 / 16065 gives 1305 cylinders. The
// BIOS cylinders are cut to 1024 for IDE but stay 1305 for SCSI. The first row's kernel answer
// 1/2/3 is a decoy that must not appear in the result.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceFactsTest,
    ::testing::Values(
        FactsCase{"scsi with an MBR",
                  {20971520ULL * 512, {}, true, {}, DiskGeometry{1, 2, 3}},
                  true,
                  DIVUVOV_SUCCESS,
                  20971520,
                  false,
                  {1305, 255, 63},
                  {1305, 255, 63}},
        FactsCase{"scsi without an MBR asks the kernel",
                  {2097152ULL * 512, {}, true, {}, DiskGeometry{1000, 64, 32}},
                  false,
                  DIVUVOV_SUCCESS,
                  2097152,
                  false,
                  {1000, 64, 32},
                  {1000, 64, 32}},
        FactsCase{"scsi kernel geometry with zero heads: capacity rule",
                  {2097152ULL * 512, {}, true, {}, DiskGeometry{1000, 0, 32}},
                  false,
                  DIVUVOV_SUCCESS,
                  2097152,
                  false,
                  {512, 128, 32},
                  {512, 128, 32}},
        FactsCase{"ide identity, kernel BIOS cylinders cut to 1024",
                  {20971520ULL * 512,
                   {},
                   false,
                   DiskGeometry{16383, 16, 63},
                   DiskGeometry{1305, 255, 63}},
                  false,
                  DIVUVOV_SUCCESS,
                  20971520,
                  true,
                  {16383, 16, 63},
                  {1024, 255, 63}},
        FactsCase{"ide identity with an MBR",
                  {20971520ULL * 512, {}, false, DiskGeometry{16383, 16, 63}, {}},
                  true,
                  DIVUVOV_SUCCESS,
                  20971520,
                  true,
                  {16383, 16, 63},
                  {1024, 255, 63}},
        FactsCase{"ide identity with 17 heads: capacity rule",
                  {1000000ULL * 512, {}, false, DiskGeometry{900, 17, 63}, {}},
                  false,
                  DIVUVOV_SUCCESS,
                  1000000,
                  true,
                  {992, 16, 63},
                  {992, 16, 63}},
        FactsCase{"ide identity with 64 sectors: capacity rule",
                  {4128769ULL * 512, {}, false, DiskGeometry{900, 16, 64}, {}},
                  false,
                  DIVUVOV_SUCCESS,
                  4128769,
                  true,
                  {4096, 16, 63},
                  {512, 128, 63}},
        FactsCase{"ide identity with 0 cylinders and no capacity: scsi",
                  {0, {}, false, DiskGeometry{0, 16, 63}, {}},
                  false,
                  DIVUVOV_SUCCESS,
                  0,
                  false,
                  {0, 1, 1},
                  {0, 1, 1}},
        // Loop, virtio and NVMe devices answer neither identity request.
        FactsCase{"no identity at all: scsi",
                  {65536ULL * 512, {}, false, {}, {}},
                  false,
                  DIVUVOV_SUCCESS,
                  65536,
                  false,
                  {32, 64, 32},
                  {32, 64, 32}},
        FactsCase{"size in sectors when the byte size fails",
                  {{}, 65536, false, {}, {}},
                  false,
                  DIVUVOV_SUCCESS,
                  65536,
                  false,
                  {32, 64, 32},
                  {32, 64, 32}},
        // The storage object's ENOTTY comes back as a system error.
        FactsCase{"no size", {{}, {}, true, {}, {}}, false, DIVUVOV_SYSTEM, 0, false, {}, {}}));

// The device functions that take a path must look at the file type first and refuse a regular
// file, a missing path and a null path alike.
TEST(DeviceCreateTest, RefusesWhatIsNoBlockDevice) {
  ASSERT_TRUE(DivuVov_Init());
  TempDir dir;
  std::string path = dir / "plain";
  // The file holds a valid partition table, so the refusal can come only from its not being a
  // block device and not from its contents.
  ASSERT_TRUE(Mbr255(20971520).WriteFile(path));
  asked.clear();
  AIOMgrIoctlFn previous = AIOMgr_SetIoctlFunction(FakeIoctl);
  {
    LogCapture log;
    EXPECT_FALSE(DeviceCreate_IsBlockDevice(path.c_str()));
    EXPECT_FALSE(DeviceCreate_IsBlockDevice((dir / "missing").c_str()));
    EXPECT_FALSE(DeviceCreate_IsBlockDevice(nullptr));
    uint64_t capacity = 0;
    DiskGeometry physical = {};
    DiskGeometry bios = {};
    bool ide = false;
    EXPECT_EQ(DivuVov_ErrorCode(
                  DeviceCreate_GetDeviceFacts(path.c_str(), &capacity, &physical, &bios, &ide)),
              DIVUVOV_INVALIDDEVICE);
    EXPECT_TRUE(log.Saw("DIVUVOV-DEVCRL: '" + path + "' does not appear to be a valid device.\n"));
    // An address that cannot be a real list; it is never dereferenced. The call has to overwrite
    // it with null on failure, so that a caller who frees the list afterwards does not touch a
    // stray pointer.
    DevicePartitionList *list = reinterpret_cast<DevicePartitionList *>(1);
    EXPECT_EQ(DivuVov_ErrorCode(DeviceCreate_GetPartitionList(path.c_str(), &list)),
              DIVUVOV_INVALIDDEVICE);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.Saw("DEVCREAT: '" + path + "' does not appear to be a device\n"));
  }
  // Nothing was opened, so nothing was asked.
  EXPECT_TRUE(asked.empty());
  AIOMgr_SetIoctlFunction(previous);
  DivuVov_Exit();
}

// Pins the answers given here: no partition devices, and a null pointer for the device itself,
// which callers must expect.
TEST(DeviceCreateTest, NoPartitionDevicesOnThisPlatform) {
  EXPECT_FALSE(DeviceCreate_HasPartitionDevices());
  EXPECT_EQ(DeviceCreate_GetPartitionDevice(), nullptr);
}

/*
 * The partition list and its sanity rules.
 */

ListPtr ReadList(const MbrImage &image, DivuVovError *error) {
  // Reads the image's partitions into a fresh list and returns it even when the read fails, so
  // that tests can inspect what a failure leaves in it. The list is zeroed because those checks
  // expect empty counts and null pointers.
  ListPtr list(static_cast<DevicePartitionList *>(calloc(1, sizeof(DevicePartitionList))));
  // Must be set before the read: the sanity rules compare an entry's start and size with this
  // capacity, and with 0 no partition would fit.
  list->facts.capacity = image.capacity();
  *error = DeviceCreate_ReadPartitions(list.get(), &list->facts, MbrImage::ReadSectors,
                                       const_cast<MbrImage *>(&image));
  return list;
}

/* Two primaries, then an extended partition with two logicals. */
MbrImage Layout(uint64_t capacity = 65536) {
  MbrImage image(capacity);
  // The first two primaries and the extended partition adjoin without gaps: 63 + 16002 = 16065,
  // and 16065 + 16065 = 32130.
  image.AddPrimary(0, 0x07, 63, 16002, 0x80);
  image.AddPrimary(1, 0x83, 16065, 16065);
  // A logical partition begins 63 sectors after its table. The first table is at 32130, its data
  // at 32193 up to 36193; there the second table follows, with data from 36256 up to 44256. The
  // sanity, match and compare tests rely on these numbers.
  image.AddExtended(2, 32130, 20000, {{0x82, 4000}, {0x83, 8000}});
  return image;
}

// Checks that primaries and logicals come out in one flat list in disk order. The extended
// partition itself is not an entry; it shows only in the table locations.
TEST(DevicePartitionsTest, ListsBiosPartitionsWithTheirTableLocations) {
  LogCapture log;
  DivuVovError error;
  ListPtr list = ReadList(Layout(), &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  ASSERT_EQ(list->numPartitions, 4u);
  const uint64_t starts[] = {63, 16065, 32130 + 63, 32130 + 63 + 4000 + 63};
  const uint64_t sizes[] = {16002, 16065, 4000, 8000};
  const uint32_t types[] = {0x07, 0x83, 0x82, 0x83};
  for (uint32_t i = 0; i < 4; i++) {
    const DevicePartition &partition = list->partitions[i];
    EXPECT_EQ(partition.startSector, starts[i]) << i;
    EXPECT_EQ(partition.numSectors, sizes[i]) << i;
    // Reading leaves the partitions unselected; the selection is made later by
    // DeviceCreateMatchExtents.
    EXPECT_EQ(partition.selected, 0u) << i;
    ASSERT_NE(partition.partition, nullptr);
    EXPECT_EQ(partition.partition->type, types[i]) << i;
    EXPECT_STREQ(partition.typeName, Partition_GetTypeName(partition.partition)) << i;
  }
  EXPECT_EQ(list->partitions[0].partition->boot, 0x80u);
  // The MBR, then the two EBRs of the extended chain.
  ASSERT_EQ(list->facts.numPartitionTables, 3u);
  EXPECT_EQ(list->facts.partitionTableStarts[0], 0u);
  EXPECT_EQ(list->facts.partitionTableStarts[1], 32130u);
  EXPECT_EQ(list->facts.partitionTableStarts[2], 32130u + 63 + 4000);
  EXPECT_NE(list->facts.partitionList, nullptr);
  EXPECT_TRUE(log.Saw("DEVCREAT: PartitionTables : 3\n"));
  EXPECT_TRUE(log.Saw("DEVCREAT: At 32130\n"));
}

// One extra table entry and what must become of it. There are three outcomes: listed, skipped with
// success, or the whole table refused. The flag `listed` tells the first two apart and has no
// meaning for the third.
struct SanityCase {
  const char *name;
  uint8_t boot;
  uint32_t start;
  uint32_t count;
  uint32_t errorCode;  /* DIVUVOV_SUCCESS: accepted or skipped */
  bool listed;         /* kept in the list when accepted */
  const char *logLine; /* the line that tells what happened, or NULL */
};

void PrintTo(const SanityCase &c, std::ostream *out) {
  *out << c.name;
}

class PartitionSanityTest : public ::testing::TestWithParam<SanityCase> {};

// Adds the row's entry to a good table and reads it again. The good table is read first, so a
// later refusal can be blamed on the added entry alone.
TEST_P(PartitionSanityTest, AcceptsSkipsOrRefusesTheEntry) {
  const SanityCase &c = GetParam();
  constexpr uint64_t kCapacity = 65536;
  // The undamaged table is accepted.
  MbrImage image = Layout(kCapacity);
  DivuVovError error;
  ASSERT_EQ(ReadList(image, &error)->numPartitions, 4u);
  ASSERT_TRUE(DivuVov_IsSuccess(error));

  // The fourth slot is free in Layout(), so the entry adds to the four partitions and replaces
  // none: 5 are expected when it is listed and 4 when it is skipped.
  image.PutEntry(0, 3, 0x0C, 0, c.start, c.count, c.boot);
  LogCapture log;
  ListPtr list = ReadList(image, &error);
  ASSERT_EQ(DivuVov_ErrorCode(error), c.errorCode);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(log.Saw(c.logLine));
  }
  if (c.errorCode != DIVUVOV_SUCCESS) {
    // A refused table leaves nothing behind.
    EXPECT_EQ(list->numPartitions, 0u);
    EXPECT_EQ(list->partitions, nullptr);
    EXPECT_EQ(list->facts.partitionList, nullptr);
    EXPECT_EQ(list->facts.numPartitionTables, 0u);
    return;
  }
  EXPECT_EQ(list->numPartitions, c.listed ? 5u : 4u);
}

constexpr uint32_t kInvalidTable = DIVUVOV_INVALIDPARTITIONTABLE;

// The bounds are exact: from 60000 a count of 5536 ends at the capacity 65536 and passes, 5537
// does not. The two skipped rows carry the bad flag 0x01 on purpose and still succeed, which shows
// that empty entries and entries at sector 0 are passed over before the active flag is looked at.
INSTANTIATE_TEST_SUITE_P(
    Entries, PartitionSanityTest,
    ::testing::Values(
        SanityCase{"inactive", 0, 60000, 100, DIVUVOV_SUCCESS, true, nullptr},
        SanityCase{"active", 0x80, 60000, 100, DIVUVOV_SUCCESS, true, nullptr},
        SanityCase{"active flag 0x01", 0x01, 60000, 100, kInvalidTable, false,
                   "DEVCREAT: Bogus partition table detected. Invalid active flag.\n"},
        SanityCase{"ends at the last sector", 0, 60000, 65536 - 60000, DIVUVOV_SUCCESS, true,
                   nullptr},
        SanityCase{"ends one sector beyond", 0, 60000, 65536 - 60000 + 1, kInvalidTable, false,
                   "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
        SanityCase{"starts at the capacity", 0, 65536, 1, kInvalidTable, false,
                   "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
        SanityCase{"larger than the disk", 0, 1, 65537, kInvalidTable, false,
                   "DEVCREAT: Bogus partition table detected. Invalid start/size.\n"},
        SanityCase{"zero size", 0x01, 60000, 0, DIVUVOV_SUCCESS, false,
                   "DEVCREAT: Zero size partition encountered. Skipping.\n"},
        SanityCase{"start sector 0", 0x01, 0, 100, DIVUVOV_SUCCESS, false,
                   "DEVCREAT: Start sector 0 partition encountered. Skipping.\n"}));

/* An MBR whose BSD disklabel holds one slice. */
MbrImage BsdDisk(uint32_t sliceStart, uint32_t sliceSize) {
  MbrImage image(65536);
  image.AddPrimary(0, 0xA5, 63, 30000);
  // The label lies in the second sector of the partition, which starts at 63. Its magic number has
  // to stand both at offset 0 and at offset 132.
  uint8_t *label = image.Sector(64);
  Endian_StoreLE32(label, 0x82564557);
  Endian_StoreLE32(label + 132, 0x82564557);
  Endian_StoreLE16(label + 138, 1);
  // A slice entry stores its size before its start, the reverse of the parameter order of this
  // function.
  Endian_StoreLE32(label + 148, sliceSize);
  Endian_StoreLE32(label + 148 + 4, sliceStart);
  label[148 + 12] = 7;
  return image;
}

// The slice must be reported in the log and left out of the list, so that whatever remains in it
// is of the BIOS kind.
TEST(DevicePartitionsTest, SkipsBsdSlices) {
  LogCapture log;
  DivuVovError error;
  ListPtr list = ReadList(BsdDisk(200, 1000), &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  EXPECT_TRUE(log.Saw("DEVCREAT: Non-BIOS partition type encountered. Skipping.\n"));
  for (uint32_t i = 0; i < list->numPartitions; i++) {
    EXPECT_EQ(list->partitions[i].partition->kind, PARTITION_KIND_BIOS);
  }
}

// A slice from 65000 to 66000 passes the capacity of 65536. This fails while the table is being
// read, so the error is DIVUVOV_INVALIDDEVICE and not the invalid-table error of the sanity rules.
// The same label with a slice from 200 to 1200 is read first to show that the label itself is
// good.
TEST(DevicePartitionsTest, SliceLeavingTheDiskMakesTheTableUnreadable) {
  DivuVovError error;
  ReadList(BsdDisk(200, 1000), &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  LogCapture log;
  ListPtr list = ReadList(BsdDisk(65000, 1000), &error);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_INVALIDDEVICE);
  EXPECT_TRUE(log.Saw("DEVCREAT: Unable to read partitions from device\n"));
  EXPECT_EQ(list->numPartitions, 0u);
  EXPECT_EQ(list->facts.partitionList, nullptr);
}

// An image to which no partition was ever added gives the same error as a device that cannot be
// read.
TEST(DevicePartitionsTest, UnreadableTableIsAnInvalidDevice) {
  MbrImage blank(65536);
  LogCapture log;
  DivuVovError error;
  ListPtr list = ReadList(blank, &error);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_INVALIDDEVICE);
  EXPECT_TRUE(log.Saw("DEVCREAT: Unable to read partitions from device\n"));
  EXPECT_EQ(list->numPartitions, 0u);
}

/*
 * A link's extents against the device's partitions.
 */

struct ExtentSpec {
  uint32_t typeId;
  uint64_t numSectors;
};

// Builds the array of extent pointers the link functions take. infos_ owns the extents and
// pointers_ borrows from it; growing or moving the unique_ptrs does not move the extents, so the
// borrowed pointers stay valid. The file name is not copied and must outlive the object.
class LinkExtents {
 public:
  LinkExtents(const std::vector<ExtentSpec> &specs, const char *fileName) {
    for (const ExtentSpec &spec : specs) {
      auto info = std::make_unique<ExtentInfo>();
      *info = {};
      info->typeId = spec.typeId;
      info->numSectors = spec.numSectors;
      // Zero extents have no backing file, so the name goes to flat extents alone.
      info->fileName = spec.typeId == EXTENT_TYPE_FLAT ? const_cast<char *>(fileName) : nullptr;
      pointers_.push_back(info.get());
      infos_.push_back(std::move(info));
    }
  }
  ExtentInfo *const *data() const { return pointers_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(pointers_.size()); }

 private:
  std::vector<std::unique_ptr<ExtentInfo>> infos_;
  std::vector<ExtentInfo *> pointers_;
};

constexpr uint32_t kFlat = EXTENT_TYPE_FLAT;
constexpr uint32_t kZero = EXTENT_TYPE_ZERO;

// One link layout in sector order. `selected` holds the flag expected for each partition and is
// compared only when the layout matches.
struct MatchCase {
  const char *name;
  std::vector<ExtentSpec> extents;
  bool matches;
  std::vector<uint32_t> selected;
};

void PrintTo(const MatchCase &c, std::ostream *out) {
  *out << c.name;
}

class ExtentMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ExtentMatchTest, SelectsThePartitionsMappedByFlatExtents) {
  const MatchCase &c = GetParam();
  DivuVovError error;
  ListPtr list = ReadList(Layout(), &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  LinkExtents extents(c.extents, "/dev/device");
  LogCapture log;
  // Walks the extents along the disk. In "first and third mapped" 63 zero sectors lead to
  // partition 0, the flat extent of 16002 sectors maps and selects it, and the zero extent of
  // 16065 passes partition 1 unselected. A first extent of 64 sectors fails, since it runs over
  // the start at 63.
  error = DeviceCreateMatchExtents(extents.data(), extents.size(), list.get());
  if (!c.matches) {
    EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_PARTMISMATCH);
    EXPECT_TRUE(log.Saw("DEVCREAT: Partition mismatch!\n"));
    return;
  }
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  ASSERT_EQ(list->numPartitions, c.selected.size());
  for (uint32_t i = 0; i < list->numPartitions; i++) {
    EXPECT_EQ(list->partitions[i].selected, c.selected[i]) << i;
  }
}

/* Partitions of Layout(): 63+16002, 16065+16065, 32193+4000, 36256+8000; capacity 65536. */
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtentMatchTest,
    ::testing::Values(MatchCase{"first and third mapped",
                                {{kZero, 63},
                                 {kFlat, 16002},
                                 {kZero, 16065},
                                 {kZero, 63},
                                 {kFlat, 4000},
                                 {kZero, 63},
                                 {kZero, 8000},
                                 {kZero, 65536 - 44256}},
                                true,
                                {1, 0, 1, 0}},
                      MatchCase{"all mapped",
                                {{kZero, 63},
                                 {kFlat, 16002},
                                 {kFlat, 16065},
                                 {kZero, 63},
                                 {kFlat, 4000},
                                 {kZero, 63},
                                 {kFlat, 8000},
                                 {kZero, 65536 - 44256}},
                                true,
                                {1, 1, 1, 1}},
                      MatchCase{"zero extents span gaps and unmapped partitions",
                                {{kZero, 63},
                                 {kFlat, 16002},
                                 {kZero, 16065 + 63},
                                 {kFlat, 4000},
                                 {kZero, 63},
                                 {kFlat, 8000}},
                                true,
                                {1, 0, 1, 1}},
                      MatchCase{"an extent passes a partition's start",
                                {{kZero, 64}, {kFlat, 16001}, {kZero, 65536 - 16065}},
                                false,
                                {}},
                      MatchCase{
                          "the extents end before the last partition",
                          {{kZero, 63}, {kFlat, 16002}, {kFlat, 16065}, {kZero, 63}, {kFlat, 4000}},
                          false,
                          {}},
                      MatchCase{"no extents", {}, false, {}}));

// The flat extent lies in a regular file, so no device is found. The check reports that as a
// partition mismatch, the same code as for a layout that differs.
TEST(DeviceCreateCheckTest, LinkWithoutDeviceDoesNotMatch) {
  TempDir dir;
  std::string plain = dir / "disk-flat.plax";
  WritePatternFile(plain, 512);
  LinkExtents extents({{kZero, 63}, {kFlat, 100}}, plain.c_str());
  EXPECT_EQ(DeviceCreateFindDevice(extents.data(), extents.size()), nullptr);
  LogCapture log;
  DevicePartitionList *list = reinterpret_cast<DevicePartitionList *>(1);
  EXPECT_EQ(DivuVov_ErrorCode(DeviceCreateCheckExtents(extents.data(), extents.size(), &list)),
            DIVUVOV_PARTMISMATCH);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(log.Saw(
      "DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n"));
  EXPECT_TRUE(log.Saw("DEVCREAT: GetPartitionList failed: "));
  // The open-time check says the same for a partitioned-device disk.
  EXPECT_EQ(DivuVov_ErrorCode(DeviceCreateCheckDeviceOf(DIVUVOV_CREATETYPE_PARTITIONED_DEVICE,
                                                        extents.data(), extents.size(), 65536,
                                                        MbrImage::ReadSectors, nullptr)),
            DIVUVOV_PARTMISMATCH);
}

// Needs a real block device, so it is skipped where /dev/loop0 does not exist, as in many
// containers.
TEST(DeviceCreateCheckTest, FindsTheFirstExtentOnABlockDevice) {
  struct stat status;
  if (stat("/dev/loop0", &status) != 0 || !S_ISBLK(status.st_mode)) {
    GTEST_SKIP() << "no block device /dev/loop0 here";
  }
  TempDir dir;
  std::string plain = dir / "plain";
  WritePatternFile(plain, 512);
  std::vector<std::unique_ptr<ExtentInfo>> infos;
  std::vector<ExtentInfo *> pointers;
  // The device comes last: the search has to pass an extent without a file name and one in a
  // regular file before it gets there.
  for (const char *name : {static_cast<const char *>(nullptr), plain.c_str(), "/dev/loop0"}) {
    infos.push_back(std::make_unique<ExtentInfo>());
    *infos.back() = {};
    infos.back()->fileName = const_cast<char *>(name);
    pointers.push_back(infos.back().get());
  }
  EXPECT_STREQ(DeviceCreateFindDevice(pointers.data(), 3), "/dev/loop0");
}

// For these create types the check returns success before it uses its arguments, which is why null
// pointers and zero counts can be passed.
TEST(DeviceCreateCheckTest, OtherCreateTypesAreNotChecked) {
  for (uint32_t createType : {uint32_t{DIVUVOV_CREATETYPE_FULL_DEVICE}, 0u, 1u}) {
    // Nothing is looked at: no extents, no way to read the disk.
    EXPECT_TRUE(
        DivuVov_IsSuccess(DeviceCreateCheckDeviceOf(createType, nullptr, 0, 0, nullptr, nullptr)));
  }
}

/*
 * The partitions seen through the disk against the device's.
 */

struct CompareCase {
  // The changes are plain function pointers, which lambdas without captures convert to; null
  // leaves that side as Layout() made it.
  const char *name;
  void (*changeDevice)(MbrImage *);
  void (*changeDisk)(MbrImage *);
  const char *mismatch; /* NULL: the lists match */
};

void PrintTo(const CompareCase &c, std::ostream *out) {
  *out << c.name;
}

class CompareListsTest : public ::testing::TestWithParam<CompareCase> {};

// Starts from two equal images, changes one side and compares again. The first comparison proves
// that equal lists match, so a later mismatch comes from the change.
TEST_P(CompareListsTest, MatchesOrNamesTheDifference) {
  const CompareCase &c = GetParam();
  MbrImage device = Layout();
  MbrImage disk = Layout();
  DivuVovError error;
  {
    ListPtr deviceList = ReadList(device, &error);
    ListPtr diskList = ReadList(disk, &error);
    ASSERT_TRUE(DivuVov_IsSuccess(DeviceCreateCompareLists(deviceList.get(), diskList.get())));
  }
  if (c.changeDevice != nullptr) {
    c.changeDevice(&device);
  }
  if (c.changeDisk != nullptr) {
    c.changeDisk(&disk);
  }
  ListPtr deviceList = ReadList(device, &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  ListPtr diskList = ReadList(disk, &error);
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  LogCapture log;
  // The order of the arguments matters: the device's list first, the disk's second. A type 0x2D in
  // place of 0x83 is accepted on the disk's side and is a type mismatch on the device's.
  error = DeviceCreateCompareLists(deviceList.get(), diskList.get());
  if (c.mismatch == nullptr) {
    EXPECT_TRUE(DivuVov_IsSuccess(error));
    return;
  }
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_PARTMISMATCH);
  EXPECT_TRUE(log.Saw(c.mismatch));
}

// AddPrimary on a used slot replaces its entry. The grown and the moved partition overlap a
// neighbour by one sector, yet both tables are still read with success, so it is the comparison
// that has to notice. The added partition ends at 65000, inside the disk, and makes the counts 5
// and 4.
INSTANTIATE_TEST_SUITE_P(
    Changes, CompareListsTest,
    ::testing::Values(
        CompareCase{"the disk hides a partition", nullptr,
                    [](MbrImage *disk) { disk->AddPrimary(1, 0x2D, 16065, 16065); }, nullptr},
        CompareCase{"the device gained a partition",
                    [](MbrImage *device) { device->AddPrimary(3, 0x83, 60000, 5000); }, nullptr,
                    "DEVCREAT: num Partition mismatch!\n"},
        CompareCase{"a partition grew on the device",
                    [](MbrImage *device) { device->AddPrimary(1, 0x83, 16065, 16066); }, nullptr,
                    "DEVCREAT: Partition start or size mismatch\n"},
        CompareCase{"a partition moved on the device",
                    [](MbrImage *device) { device->AddPrimary(1, 0x83, 16064, 16065); }, nullptr,
                    "DEVCREAT: Partition start or size mismatch\n"},
        CompareCase{"a partition changed type on the device",
                    [](MbrImage *device) { device->AddPrimary(1, 0x07, 16065, 16065); }, nullptr,
                    "DEVCREAT: Partition type mismatch\n"},
        // Only the disk's side may be hidden.
        CompareCase{"the device hides a partition the disk shows",
                    [](MbrImage *device) { device->AddPrimary(1, 0x2D, 16065, 16065); }, nullptr,
                    "DEVCREAT: Partition type mismatch\n"}));

}  // namespace
