/*
 * Raw-device facts and partition checks on a real loop device attached to an image made here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "descriptor.h"
#include "deviceCreate.h"
#include "deviceCreateInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "file.h"
#include "mbrImageTestSupport.h"

namespace {

// Builds an image of 65536 sectors with an MBR and two extended partition tables, attaches it as a
// block device, and compares what the library says about that device with sector numbers worked
// out by hand. The base fixture attaches the device before it starts the library, so a machine
// that cannot give a loop device skips the tests. Some tests pass the device path or extents held
// in memory straight to the device functions; others write or create disk files over the device
// and open them. Image, table files and expected numbers all follow from one layout function, so a
// change there has to be carried into the constants in the tests.
constexpr int kLoopMajor = 7;

/* A loop device attached read-only to a file; detached again when it goes. */
class LoopDevice {
 public:
  // Keeps only a reference to the directory, which therefore has to outlive this object.
  explicit LoopDevice(const TempDir &dir) : dir_(dir) {}
  ~LoopDevice() {
    // The descriptor is -1 unless an attach succeeded or a node was opened. The detach request
    // goes through the descriptor, so it has to come before the close.
    if (fd_ >= 0) {
      ioctl(fd_, LOOP_CLR_FD, 0);
      close(fd_);
    }
  }
  // A copy would hold the same descriptor, and both destructors would detach and close it.
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;

  /* False with the reason when no loop device can be had here. */
  bool Attach(const std::string &image, std::string *reason) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      *reason = std::string("no /dev/loop-control: ") + strerror(errno);
      return false;
    }
    int backing = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    bool attached = false;
    // Other processes take free devices too: a device taken in between is busy.
    for (int attempt = 0; backing >= 0 && !attached && attempt < 20; attempt++) {
      // The kernel names a free device but does not reserve it, so the number may be taken before
      // the configure call below. Each attempt therefore asks again, up to 20 times.
      int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        *reason = std::string("no free loop device: ") + strerror(errno);
        break;
      }
      path_ = NodeFor(number);
      fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ < 0) {
        *reason = "cannot open " + path_ + ": " + strerror(errno);
        break;
      }
      struct loop_config config;
      // Zero offset and zero size limit in the configuration expose the whole image file, so
      // sector n of the device is sector n of the image.
      memset(&config, 0, sizeof config);
      config.fd = static_cast<uint32_t>(backing);
      // Read-only matches the backing descriptor, which is opened that way, and keeps the image as
      // the fixture wrote it. Autoclear lets the kernel detach the device at its last close, so it
      // does not stay attached if the test process dies before the destructor runs.
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      // One call sets both the backing file and the flags, so the device is never attached without
      // them. On success the descriptor stays open in the object, which keeps autoclear from
      // detaching the device during the test.
      attached = ioctl(fd_, LOOP_CONFIGURE, &config) == 0;
      if (!attached) {
        *reason = "cannot attach " + path_ + ": " + strerror(errno);
        close(fd_);
        fd_ = -1;
        if (errno != EBUSY) {
          break;
        }
      }
    }
    // An attached loop device holds its own reference to the backing file, so this descriptor is
    // not needed after the loop, whether or not the attach succeeded.
    if (backing >= 0) {
      close(backing);
    } else {
      *reason = "cannot open the image";
    }
    close(control);
    return attached;
  }

  // Empty until an attach has picked a node. The reference and pointers taken from it stay good
  // for the test, because the fixture attaches just once.
  const std::string &path() const { return path_; }

 private:
  /* The kernel's node, or one made here when /dev does not have it. */
  std::string NodeFor(int number) {
    std::string node = "/dev/loop" + std::to_string(number);
    struct stat status;
    if (stat(node.c_str(), &status) == 0) {
      return node;
    }
    // A container may have the loop driver but no node for this number. The node is then made in
    // the test's directory with the loop major and the number as minor; if that fails, the
    // caller's open fails and supplies the reason.
    node = dir_ / ("loop" + std::to_string(number));
    mknod(node.c_str(), S_IFBLK | 0600, makedev(kLoopMajor, number));
    return node;
  }

  // Declared by reference: the owner must construct the directory first and destroy it last.
  const TempDir &dir_;
  int fd_ = -1;
  std::string path_;
};

// Partition lists are allocated by the library and go back through its own free function; the
// smart pointer does this even when an assertion leaves the test early.
struct ListDeleter {
  void operator()(DevicePartitionList *list) const { DeviceCreate_FreePartitionList(list); }
};
using ListPtr = std::unique_ptr<DevicePartitionList, ListDeleter>;

// In sectors of 512 bytes, so the image is 32 MiB. Only 4 whole cylinders of 255 * 63 = 16065
// sectors fit in it.
constexpr uint64_t kCapacity = 65536;

/* Two primaries, then an extended partition with two logicals, on 255/63 cylinders. */
MbrImage Layout(bool withSecondLogical = true) {
  // The first primary covers 63 to 16064 and the second 16065 to 32129. The extended partition
  // starts at 32130 with its table; one track later, at 32193, comes the logical of 4000 sectors.
  // The next table follows at 36193 and its logical at 36256, ending before 44256. That leaves
  // 65536 - 44256 = 21280 sectors at the end.
  MbrImage image(kCapacity);
  image.AddPrimary(0, 0x07, 63, 16002, 0x80);
  image.AddPrimary(1, 0x83, 16065, 16065);
  std::vector<MbrImage::Logical> logicals = {{0x82, 4000}};
  // Without the second logical the layout has three partitions instead of four, which the tests
  // use to provoke a mismatch in number.
  if (withSecondLogical) {
    logicals.push_back({0x83, 8000});
  }
  image.AddExtended(2, 32130, 20000, logicals);
  return image;
}

class RawDeviceTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here still leads to the teardown, so the flag is set only once
  // the library has started and the teardown exits only what was started.
  void SetUp() override {
    std::string image = dir_ / "device.img";
    ASSERT_TRUE(Layout().WriteFile(image));
    std::string reason;
    if (!loop_.Attach(image, &reason)) {
      GTEST_SKIP() << "no loop device: " << reason;
    }
    ASSERT_TRUE(DivuVov_Init());
    initialised_ = true;
  }
  void TearDown() override {
    if (initialised_) {
      DivuVov_Exit();
    }
  }

  TempDir dir_;
  // Follows the directory on purpose: members are destroyed in reverse order, so the device is
  // detached before the directory that holds its image goes.
  LoopDevice loop_{dir_};
  bool initialised_ = false;
};

TEST_F(RawDeviceTest, ReadsTheFactsOfALoopDevice) {
  const char *device = loop_.path().c_str();
  ASSERT_TRUE(DeviceCreate_IsBlockDevice(device));
  LogCapture log;
  uint64_t capacity = 0;
  DiskGeometry physical = {};
  DiskGeometry bios = {};
  // Starts as true so that the false expected below must come from the call.
  bool ide = true;
  ASSERT_TRUE(
      DivuVov_IsSuccess(DeviceCreate_GetDeviceFacts(device, &capacity, &physical, &bios, &ide)));
  EXPECT_EQ(capacity, kCapacity);
  // A loop device answers no identity request: it is taken for SCSI.
  EXPECT_FALSE(ide);
  // The MBR was written for 255 heads and 63 sectors.
  const DiskGeometry expected = {static_cast<uint32_t>(kCapacity / 255 / 63), 255, 63};
  EXPECT_TRUE(DiskGeometry_Equal(&bios, &expected));
  EXPECT_TRUE(DiskGeometry_Equal(&physical, &expected));
  EXPECT_TRUE(log.Saw(std::string("DIVUVOV-DEVCRL: Facts for ") + device +
                      ": Cap=65536 Phys C/H/S=4/255/63 BIOS C/H/S=4/255/63 Adap=SCSI\n"));
}

TEST_F(RawDeviceTest, ListsTheDevicesPartitions) {
  DevicePartitionList *raw = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DeviceCreate_GetPartitionList(loop_.path().c_str(), &raw)));
  ListPtr list(raw);
  EXPECT_EQ(std::string(list->devicePath), loop_.path());
  EXPECT_EQ(list->facts.capacity, kCapacity);
  EXPECT_EQ(list->facts.biosGeometry.heads, 255u);
  // The extended partition itself is not counted: the four are two primaries and two logicals.
  // This has to be an assertion that stops the test, since the loop indexes the list.
  ASSERT_EQ(list->numPartitions, 4u);
  const uint64_t starts[] = {63, 16065, 32193, 36256};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(list->partitions[i].startSector, starts[i]) << i;
  }
  // The three tables are the MBR at 0 and the two extended tables, each one track of 63 sectors
  // before its logical: 32193 - 63 = 32130 and 36256 - 63 = 36193.
  ASSERT_EQ(list->facts.numPartitionTables, 3u);
  EXPECT_EQ(list->facts.partitionTableStarts[1], 32130u);
  EXPECT_EQ(list->facts.partitionTableStarts[2], 36193u);
}

// Owns extent records and offers them as the array of pointers that the check takes. Each record
// is allocated separately, so the pointers stay valid while the vectors grow. A flat extent's file
// name points into the device string given to the constructor, which must outlive this object; a
// zero extent has none.
class LinkExtents {
 public:
  LinkExtents(const std::vector<std::pair<uint32_t, uint64_t>> &specs, const std::string &device) {
    for (const auto &[typeId, numSectors] : specs) {
      infos_.push_back(std::make_unique<ExtentInfo>());
      ExtentInfo *info = infos_.back().get();
      *info = {};
      info->typeId = typeId;
      info->numSectors = numSectors;
      info->fileName = typeId == EXTENT_TYPE_FLAT ? const_cast<char *>(device.c_str()) : nullptr;
      pointers_.push_back(info);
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

TEST_F(RawDeviceTest, SelectsThePartitionsTheLinkMaps) {
  // Adding up the lengths gives the starts: the flat extents begin at 63 and 32193, exactly where
  // partitions one and three start. The zero extent of 16065 + 63 covers the second primary and
  // the following table track together, so a partition left out needs no extent of its own.
  LinkExtents extents({{kZero, 63},
                       {kFlat, 16002},
                       {kZero, 16065 + 63},
                       {kFlat, 4000},
                       {kZero, 63},
                       {kZero, 8000},
                       {kZero, kCapacity - 44256}},
                      loop_.path());
  LogCapture log;
  DevicePartitionList *raw = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DeviceCreateCheckExtents(extents.data(), extents.size(), &raw)));
  ListPtr list(raw);
  EXPECT_TRUE(log.Saw("DEVCREAT: Found a device: " + loop_.path() + "\n"));
  ASSERT_EQ(list->numPartitions, 4u);
  const uint32_t selected[] = {1, 0, 1, 0};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(list->partitions[i].selected, selected[i]) << i;
  }

  // A link made for other partitions does not match.
  LinkExtents stale({{kZero, 100}, {kFlat, 16002}}, loop_.path());
  // A pointer that is not null shows that the failing call itself clears the result. The first
  // list is already owned by the smart pointer, so nothing is lost by overwriting this one.
  raw = reinterpret_cast<DevicePartitionList *>(1);
  EXPECT_EQ(DivuVov_ErrorCode(DeviceCreateCheckExtents(stale.data(), stale.size(), &raw)),
            DIVUVOV_PARTMISMATCH);
  EXPECT_EQ(raw, nullptr);
  EXPECT_TRUE(log.Saw("DEVCREAT: Partition mismatch!\n"));
}

TEST_F(RawDeviceTest, ChecksThePartitionsSeenThroughTheDisk) {
  // Only the first primary is mapped; one zero extent covers the rest, 65536 - 16065 sectors.
  LinkExtents extents({{kZero, 63}, {kFlat, 16002}, {kZero, kCapacity - 16065}}, loop_.path());
  // The disk's content is supplied by a read callback on an image in memory, so the same extents
  // can be checked against different views without writing a disk.
  auto check = [&](MbrImage *disk) {
    return DeviceCreateCheckDeviceOf(DIVUVOV_CREATETYPE_PARTITIONED_DEVICE, extents.data(),
                                     extents.size(), kCapacity, MbrImage::ReadSectors, disk);
  };
  MbrImage same = Layout();
  EXPECT_TRUE(DivuVov_IsSuccess(check(&same)));

  // The disk shows the partitions it does not map as hidden ones.
  MbrImage hidden = Layout();
  // Writes slot 1 again with the same start and length but type 0x2D in place of 0x83. The check
  // has to accept the changed type, since the place and size still agree.
  hidden.AddPrimary(1, 0x2D, 16065, 16065);
  EXPECT_TRUE(DivuVov_IsSuccess(check(&hidden)));

  // The device has a partition more than the disk was made with.
  MbrImage older = Layout(false);
  LogCapture log;
  EXPECT_EQ(DivuVov_ErrorCode(check(&older)), DIVUVOV_PARTMISMATCH);
  EXPECT_TRUE(log.Saw("DEVCREAT: num Partition mismatch!\n"));
}

/*
 * A partitioned-device disk on the loop device: its partition tables lie in a file of its own,
 * the first and third partitions map the device, the rest reads as zeros.
 */

class PartitionedDeviceDiskTest : public RawDeviceTest {
 protected:
  /* The disk's table file: the MBR and both EBRs of view, one track each. */
  void WriteTableFile(const MbrImage &view) {
    // Three tracks of 63 sectors, packed one after another: the tables from device sectors 0,
    // 32130 and 36193 land at file sectors 0, 63 and 126, the offsets the descriptor uses.
    std::string bytes(3 * 63 * 512, '\0');
    const uint64_t tables[] = {0, 32130, 36193};
    for (int i = 0; i < 3; i++) {
      MbrImage::Read(const_cast<MbrImage *>(&view), tables[i], 63, &bytes[i * 63 * 512]);
    }
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a test opens the disk.
    std::ofstream(dir_ / "disk-pt.plax", std::ios::binary | std::ios::trunc) << bytes;
  }

  // The extents must add up to the device: 63 + 16002 + 16065 + 63 + 4000 + 63 + 8000 + 21280 =
  // 65536. Each device extent has an offset equal to its place on the disk, 63 and 32193, so
  // partition data keeps its sector numbers.
  std::string WriteDescriptor() {
    const std::string device = "\"" + loop_.path() + "\"";
    std::string text =
        "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
        "parentCID=ffffffff\ncreateType=\"partitionedDevice\"\n\n# Extent description\n"
        "RW 63 FLAT \"disk-pt.plax\" 0\n"
        "RW 16002 FLAT " +
        device +
        " 63\n"
        "RW 16065 ZERO\n"
        "RW 63 FLAT \"disk-pt.plax\" 63\n"
        "RW 4000 FLAT " +
        device +
        " 32193\n"
        "RW 63 FLAT \"disk-pt.plax\" 126\n"
        "RW 8000 ZERO\n"
        "RW 21280 ZERO\n"
        "\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
    std::string path = dir_ / "disk.plax";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

TEST_F(PartitionedDeviceDiskTest, OpensAndTellsWhichPartitionsItMaps) {
  // The disk shows the partitions it does not map as hidden ones.
  MbrImage view = Layout();
  view.AddPrimary(1, 0x2D, 16065, 16065);
  WriteTableFile(view);
  std::string path = WriteDescriptor();
  DiskHandle *handle = nullptr;
  LogCapture log;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  EXPECT_TRUE(log.Saw("DEVCREAT: Found a device: " + loop_.path() + "\n"));
  DivuVovInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  EXPECT_EQ(info->createType, static_cast<uint32_t>(DIVUVOV_CREATETYPE_PARTITIONED_DEVICE));
  EXPECT_EQ(info->capacity, kCapacity);
  ASSERT_NE(info->devicePath, nullptr);
  EXPECT_EQ(std::string(info->devicePath), loop_.path());
  ASSERT_NE(info->partitionList, nullptr);
  ASSERT_EQ(info->partitionList->numPartitions, 4u);
  const uint32_t selected[] = {1, 0, 1, 0};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(info->partitionList->partitions[i].selected, selected[i]) << i;
  }
  // Device path and partition list belong to the info record, so they are examined before it is
  // freed.
  DivuVov_FreeInfo(info);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

TEST_F(PartitionedDeviceDiskTest, RefusesToOpenWhenTheDeviceGainedAPartition) {
  // The first open is the control: with matching tables the same descriptor opens, so the later
  // refusal comes from the table file alone.
  WriteTableFile(Layout());
  std::string path = WriteDescriptor();
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));

  // The disk was made before the device's last logical partition.
  WriteTableFile(Layout(false));
  handle = nullptr;
  LogCapture log;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)),
            DIVUVOV_PARTMISMATCH);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(log.Saw("DEVCREAT: num Partition mismatch!\n"));
  // Metadata alone is not checked against the device.
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY | OPEN_NOIO, nullptr, &handle)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

/*
 * Device disks made by the library's create.
 */

TEST_F(PartitionedDeviceDiskTest, CreateLaysItsExtentsOverTheDeviceAndHidesWhatItDoesNotMap) {
  DevicePartitionList *raw = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DeviceCreate_GetPartitionList(loop_.path().c_str(), &raw)));
  ListPtr list(raw);
  ASSERT_EQ(list->numPartitions, 4u);
  // The selection is passed to the create by marking entries in the list just read: the first
  // primary and the first logical.
  list->partitions[0].selected = 1;
  list->partitions[2].selected = 1;
  std::string path = dir_ / "disk.plax";
  DivuVovCreateParam param;
  memset(&param, 0, sizeof param);
  param.createType = DIVUVOV_CREATETYPE_PARTITIONED_DEVICE;
  param.adapterType = DIVUVOV_ADAPTER_LSILOGIC;
  param.fileName = path.c_str();
  // No device name is set: the list carries the device path. The create uses the caller's list, so
  // the smart pointer must keep it until the call returns.
  param.partitionSelection = list.get();
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Create(&param, nullptr, nullptr)));

  const std::string device = "\"" + loop_.path() + "\"";
  std::string text = FileBytes(path);
  // The rewritten descriptor ends a zero extent's line with the empty file text's blank.
  for (size_t blank = text.find(" \n"); blank != std::string::npos; blank = text.find(" \n")) {
    text.erase(blank, 1);
  }
  std::string expected = "RW 63 FLAT \"disk-pt.plax\" 0\nRW 16002 FLAT " + device +
                         " 63\nRW 16065 ZERO\nRW 63 FLAT \"disk-pt.plax\" 63\nRW 4000 FLAT " +
                         device +
                         " 32193\nRW 63 FLAT \"disk-pt.plax\" 126\nRW 8000 ZERO\nRW 21280 ZERO\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;

  // The table file holds the device's three tables with the unmapped entries hidden.
  MbrImage view = Layout();
  // Both partitions left unselected change from type 0x83 to 0x2D, one in the MBR and one in the
  // second extended table. Their starts and lengths stay, so the disk still shows four partitions
  // and passes the check at open.
  view.AddPrimary(1, 0x2D, 16065, 16065);
  view.PutEntry(36193, 0, 0x2D, 36193, 63, 8000);
  std::string tables(3 * 63 * 512, '\0');
  const uint64_t starts[] = {0, 32130, 36193};
  for (int i = 0; i < 3; i++) {
    MbrImage::Read(&view, starts[i], 63, &tables[i * 63 * 512]);
  }
  EXPECT_TRUE(FileBytes(dir_ / "disk-pt.plax") == tables);

  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  DivuVovInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  EXPECT_EQ(info->capacity, kCapacity);
  ASSERT_NE(info->partitionList, nullptr);
  const uint32_t selected[] = {1, 0, 1, 0};
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(info->partitionList->partitions[i].selected, selected[i]) << i;
  }
  DivuVov_FreeInfo(info);
  char *cylinders = nullptr;
  // 65536 / 255 / 63 rounds down to 4 cylinders. The returned string belongs to the caller, who
  // frees it.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBGet(handle, "geometry.biosCylinders", &cylinders)));
  EXPECT_STREQ(cylinders, "4");
  free(cylinders);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

TEST_F(RawDeviceTest, FullDeviceDisksMapTheWholeDevice) {
  std::string path = dir_ / "whole.plax";
  DivuVovCreateParam param;
  memset(&param, 0, sizeof param);
  param.createType = DIVUVOV_CREATETYPE_FULL_DEVICE;
  param.adapterType = DIVUVOV_ADAPTER_LSILOGIC;
  param.fileName = path.c_str();
  // A full-device disk takes the device by name and needs no partition list.
  param.deviceName = loop_.path().c_str();
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Create(&param, nullptr, nullptr)));
  EXPECT_NE(FileBytes(path).find("RW 65536 FLAT \"" + loop_.path() + "\" 0\n"), std::string::npos);
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)));
  std::vector<uint8_t> sector(512);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 0, 1, sector.data(), nullptr, nullptr)));
  // The bytes 0x55 0xAA end an MBR, so reading them at sector 0 shows that the single extent
  // reaches the device from its start.
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  // Unlinking must remove the descriptor file only; the block device it names is not the disk's to
  // delete.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Unlink(path.c_str(), nullptr)));
  EXPECT_FALSE(File_Exists(path.c_str()));
  EXPECT_TRUE(DeviceCreate_IsBlockDevice(loop_.path().c_str())) << "the device stays";
}

}  // namespace
