/*
 * Local disks through the kit: open with its flag mapping, whole-sector reads and writes, errors
 * with the disk library's value kept, the information record, the disk data base with its size
 * rules, and the exit that closes disks still open.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "divuVov.h"
#include "flatImage.h"
#include "kitTestSupport.h"
#include "loopback.h"

namespace {

// 64 sectors make a disk of 32768 bytes. The tests use sectors 10 to 12 for writing and sector 63
// as the last valid one.
constexpr uint64_t kSectors = 64;

// Keeps the test's disk in disk_, connection and handle together, so that tear-down can release
// whatever a test leaves open. A handle kept elsewhere has to be closed by the test.
class KitDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KitOutput::Clear();
    path_ = dir_ / "disk.plax";
    // The BIOS geometry holds the awkward numbers: a text that is no number, 4294967295 as the
    // largest 32-bit value, and 4294967296 as the first one beyond it. The physical geometry is
    // plain and serves as the normal case.
    bytes_ = MakeFlatDisk(path_, kSectors, 11,
                          "ddb.adapterType = \"lsilogic\"\n"
                          "ddb.uuid = \"60 00 c2 9a\"\n"
                          "ddb.geometry.cylinders = \"100\"\n"
                          "ddb.geometry.heads = \"16\"\n"
                          "ddb.geometry.sectors = \"63\"\n"
                          "ddb.geometry.biosCylinders = \"x12\"\n"
                          "ddb.geometry.biosHeads = \"4294967295\"\n"
                          "ddb.geometry.biosSectors = \"4294967296\"\n");
    ASSERT_EQ(bytes_.size(), kSectors * 512);
    ASSERT_EQ(KitInit(nullptr), QOR_OK);
    ASSERT_EQ(QorDivuVov_Connect(nullptr, &disk_.connection), QOR_OK);
  }
  // The handle is closed before its connection. A test that closes the disk itself must set
  // disk_.handle to null, or the disk would be closed a second time here.
  void TearDown() override {
    if (disk_.handle != nullptr) {
      EXPECT_EQ(QorDivuVov_Close(disk_.handle), QOR_OK);
      disk_.handle = nullptr;
    }
    EXPECT_EQ(QorDivuVov_Disconnect(disk_.connection), QOR_OK);
    disk_.connection = nullptr;
    QorDivuVov_Exit();
  }

  // The ASSERT needs a function returning void, and on failure it leaves this helper only, not the
  // test that called it.
  void Open(uint32_t flags = 0) {
    ASSERT_EQ(QorDivuVov_Open(disk_.connection, path_.c_str(), flags, &disk_.handle), QOR_OK);
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  KitDisk disk_;
};

TEST_F(KitDiskTest, ALocalDiskIsReadAndWrittenInWholeSectors) {
  Open();
  std::vector<uint8_t> buffer(kSectors * 512);
  ASSERT_EQ(QorDivuVov_Read(disk_.handle, 0, kSectors, buffer.data()), QOR_OK);
  EXPECT_TRUE(buffer == bytes_);

  std::vector<uint8_t> data(3 * 512, 0xA5);
  ASSERT_EQ(QorDivuVov_Write(disk_.handle, 10, 3, data.data()), QOR_OK);
  std::vector<uint8_t> back(3 * 512);
  ASSERT_EQ(QorDivuVov_Read(disk_.handle, 10, 3, back.data()), QOR_OK);
  EXPECT_EQ(back, data);
  // Reading the extent file directly shows that the write reached it while the disk was still
  // open, and that sector 10 lies at byte 10 * 512 = 5120.
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(path_), 10 * 512, 3 * 512), data);

  QorDivuVovFileModeInfo fileInfo{};
  ASSERT_EQ(QorDivuVov_GetFileModeInfo(disk_.handle, &fileInfo), QOR_OK);
  EXPECT_EQ(fileInfo.createType, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT);
  EXPECT_STREQ(fileInfo.fileName, path_.c_str()) << "a local open is in mode \"file\"";
  free(fileInfo.fileName);
}

TEST_F(KitDiskTest, KitFlagsMapOntoTheDiskLibrarysFlags) {
  struct Case {
    uint32_t kitFlags;
    uint32_t diskFlags;
  };
  // Locking, opening the parents and buffering are the defaults. The unbuffered and single-link
  // flags each take one of them away, while read-only adds a flag. The value 7 sets all three,
  // which leaves the lock and read-only.
  const Case cases[] = {
      {0, OPEN_LOCK | OPEN_PARENT | OPEN_BUFFERED},
      {QORDIVUVOV_FLAG_OPEN_UNBUFFERED, OPEN_LOCK | OPEN_PARENT},
      {QORDIVUVOV_FLAG_OPEN_SINGLE_LINK, OPEN_LOCK | OPEN_BUFFERED},
      {QORDIVUVOV_FLAG_OPEN_READ_ONLY, OPEN_LOCK | OPEN_PARENT | OPEN_BUFFERED | OPEN_RDONLY},
      {7, OPEN_LOCK | OPEN_RDONLY},
  };
  for (const Case &c : cases) {
    Open(c.kitFlags);
    QorDivuVovFileModeInfo fileInfo{};
    ASSERT_EQ(QorDivuVov_GetFileModeInfo(disk_.handle, &fileInfo), QOR_OK);
    // On a local connection the path is a local file, whatever it holds.
    EXPECT_EQ(fileInfo.openFlags, c.diskFlags | OPEN_LOCAL_FILE) << "kit flags " << c.kitFlags;
    free(fileInfo.fileName);
    // The handle is closed and cleared in each round, because the next Open() overwrites it and
    // tear-down closes whatever is still there.
    ASSERT_EQ(QorDivuVov_Close(disk_.handle), QOR_OK);
    disk_.handle = nullptr;
  }
}

/* On a local connection a disk in a folder named like a connection string ("u@127.0.0.1:<port>",
 * a port nobody listens on) is the local file it names. */
TEST_F(KitDiskTest, ALocalConnectionOpensAPathHoldingAnAtAndAColonAsAFile) {
  // The port is closed again at once, so treating the folder's name as a server address would fail
  // to connect, while treating it as a path works.
  int port = 0;
  close(loopback::Listen(&port));
  std::string folder = dir_ / ("u@127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string moved = folder + "/disk.plax";
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  // The extent has to move together with its descriptor, since the disk's data is in the extent.
  // path_ is then changed so that Open() uses the new place.
  ASSERT_EQ(rename(FlatDiskExtentPath(path_).c_str(), FlatDiskExtentPath(moved).c_str()), 0);
  path_ = moved;
  Open(QORDIVUVOV_FLAG_OPEN_READ_ONLY);
  std::vector<uint8_t> buffer(kSectors * 512);
  ASSERT_EQ(QorDivuVov_Read(disk_.handle, 0, kSectors, buffer.data()), QOR_OK);
  EXPECT_TRUE(buffer == bytes_);
  QorDivuVovFileModeInfo fileInfo{};
  ASSERT_EQ(QorDivuVov_GetFileModeInfo(disk_.handle, &fileInfo), QOR_OK) << "opened as a file";
  EXPECT_STREQ(fileInfo.fileName, moved.c_str());
  free(fileInfo.fileName);
}

TEST_F(KitDiskTest, FailuresKeepTheDiskLibrarysValueInTheHighWord) {
  Open(QORDIVUVOV_FLAG_OPEN_READ_ONLY);
  std::vector<uint8_t> sector(512, 1);
  // An error is a 64-bit value here: the kit's code sits in the low 16 bits and the disk library's
  // code in the eight bits from bit 32. Each part is masked out and checked separately.
  QorError error = QorDivuVov_Write(disk_.handle, 0, 1, sector.data());
  EXPECT_EQ(error & 0xFFFF, QOR_E_FILE_READ_ONLY);
  EXPECT_EQ((error >> 32) & 0xFF, DIVUVOV_RDONLY);
  // The extent is read directly to show that the refused write did not change the first sector.
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(path_), 0, 512),
            std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + 512));

  // Sector 63 is the last one, so two sectors from there would end at 65, one beyond the disk's
  // 64.
  error = QorDivuVov_Read(disk_.handle, kSectors - 1, 2, sector.data());
  EXPECT_EQ(error & 0xFFFF, 16007u) << "past the end";
  EXPECT_EQ((error >> 32) & 0xFF, DIVUVOV_OUTOFRANGE);

  QorDivuVovHandle *missing = nullptr;
  error = QorDivuVov_Open(disk_.connection, (dir_ / "missing.plax").c_str(), 0, &missing);
  EXPECT_EQ(error & 0xFFFF, QOR_E_FILE_NOT_FOUND);
  EXPECT_NE(error >> 32, 0u);
  // A failed open leaves the caller's handle null, so there is nothing to close.
  EXPECT_EQ(missing, nullptr);
}

TEST_F(KitDiskTest, MissingArgumentsAndHandles) {
  Open();
  uint8_t sector[512];
  QorDivuVovInfo *info = nullptr;
  QorDivuVovFileModeInfo fileInfo{};
  size_t size = 0;
  char buffer[16];
  QorDivuVovHandle *handle = nullptr;
  struct Case {
    const char *call;
    QorError result;
    QorError expected;
  };
  // The calls run while this table is being built, in the order written, and the loop below only
  // compares the stored results.
  const Case cases[] = {
      {"Close(NULL)", QorDivuVov_Close(nullptr), QOR_E_INVALID_HANDLE},
      {"Read(NULL)", QorDivuVov_Read(nullptr, 0, 1, sector), QOR_E_INVALID_HANDLE},
      {"Read(no buffer)", QorDivuVov_Read(disk_.handle, 0, 1, nullptr), QOR_E_INVALID_ARG},
      {"Write(NULL)", QorDivuVov_Write(nullptr, 0, 1, sector), QOR_E_INVALID_HANDLE},
      {"Write(no buffer)", QorDivuVov_Write(disk_.handle, 0, 1, nullptr), QOR_E_INVALID_ARG},
      {"Flush(NULL)", QorDivuVov_Flush(nullptr), QOR_E_INVALID_HANDLE},
      {"GetInfo(NULL)", QorDivuVov_GetInfo(nullptr, &info), QOR_E_INVALID_HANDLE},
      {"GetInfo(no out)", QorDivuVov_GetInfo(disk_.handle, nullptr), QOR_E_INVALID_ARG},
      {"Open(no out)", QorDivuVov_Open(disk_.connection, path_.c_str(), 0, nullptr),
       QOR_E_INVALID_HANDLE},
      {"Open(no connection)", QorDivuVov_Open(nullptr, path_.c_str(), 0, &handle),
       QOR_E_DISK_INVALID_CONNECTION},
      {"Open(no path)", QorDivuVov_Open(disk_.connection, nullptr, 0, &handle), QOR_E_INVALID_ARG},
      {"ReadMetadata(NULL)", QorDivuVov_ReadMetadata(nullptr, "uuid", buffer, 16, &size),
       QOR_E_INVALID_HANDLE},
      {"ReadMetadata(no key)", QorDivuVov_ReadMetadata(disk_.handle, nullptr, buffer, 16, &size),
       QOR_E_INVALID_ARG},
      {"WriteMetadata(NULL)", QorDivuVov_WriteMetadata(nullptr, "k", "v"), QOR_E_INVALID_HANDLE},
      {"WriteMetadata(no key)", QorDivuVov_WriteMetadata(disk_.handle, nullptr, "v"),
       QOR_E_INVALID_ARG},
      {"WriteMetadata(no value)", QorDivuVov_WriteMetadata(disk_.handle, "k", nullptr),
       QOR_E_INVALID_ARG},
      {"GetMetadataKeys(NULL)", QorDivuVov_GetMetadataKeys(nullptr, buffer, 16, &size),
       QOR_E_INVALID_HANDLE},
      {"GetMetadataKeys(nothing)", QorDivuVov_GetMetadataKeys(disk_.handle, nullptr, 0, nullptr),
       QOR_E_INVALID_ARG},
      {"GetFileModeInfo(NULL)", QorDivuVov_GetFileModeInfo(nullptr, &fileInfo),
       QOR_E_INVALID_HANDLE},
      {"GetFileModeInfo(no out)", QorDivuVov_GetFileModeInfo(disk_.handle, nullptr),
       QOR_E_INVALID_ARG},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.call;
  }
  // The refused calls had these variables as their outputs, and must not have stored anything in
  // them.
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(info, nullptr);
  // Passing null to the release call is allowed and does nothing.
  QorDivuVov_FreeInfo(nullptr);
}

TEST_F(KitDiskTest, InformationRecordFromTheDiskAndItsDataBase) {
  Open();
  QorDivuVovInfo *info = nullptr;
  ASSERT_EQ(QorDivuVov_GetInfo(disk_.handle, &info), QOR_OK);
  EXPECT_EQ(info->capacity, kSectors);
  // A disk without a parent is a chain of one link, and therefore has no hint of a parent's file
  // name.
  EXPECT_EQ(info->numLinks, 1u);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_STREQ(info->uuid, "60 00 c2 9a");
  EXPECT_EQ(info->adapterType, static_cast<uint32_t>(QORDIVUVOV_ADAPTER_SCSI_LSILOGIC));
  EXPECT_EQ(info->physGeo.cylinders, 100u);
  EXPECT_EQ(info->physGeo.heads, 16u);
  EXPECT_EQ(info->physGeo.sectors, 63u);
  // A geometry value that cannot be used becomes 0 and does not fail the whole record: "x12" is no
  // number, and 4294967296 does not fit in 32 bits.
  EXPECT_EQ(info->biosGeo.cylinders, 0u) << "unparsable";
  EXPECT_EQ(info->biosGeo.heads, 4294967295u);
  EXPECT_EQ(info->biosGeo.sectors, 0u) << "beyond 32 bits";
  QorDivuVov_FreeInfo(info);

  struct Case {
    const char *adapter;
    uint32_t type;
  };
  // Known adapter names match in any letter case, as "BusLogic" and "LSILOGIC" show. Every other
  // text in the table, the empty one included, gives the unknown type and no error.
  const Case cases[] = {
      {"ide", QORDIVUVOV_ADAPTER_IDE},
      {"BusLogic", QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC},
      {"LSILOGIC", QORDIVUVOV_ADAPTER_SCSI_LSILOGIC},
      {"legacyORN", QORDIVUVOV_ADAPTER_UNKNOWN},
      {"scsi", QORDIVUVOV_ADAPTER_UNKNOWN},
      {"", QORDIVUVOV_ADAPTER_UNKNOWN},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(QorDivuVov_WriteMetadata(disk_.handle, "adapterType", c.adapter), QOR_OK);
    // The record is asked for again after each write, so it has to follow the changed metadata
    // while the disk stays open. Each record is freed before the next one.
    ASSERT_EQ(QorDivuVov_GetInfo(disk_.handle, &info), QOR_OK);
    EXPECT_EQ(info->adapterType, c.type) << c.adapter;
    QorDivuVov_FreeInfo(info);
  }
}

TEST_F(KitDiskTest, WithoutAdapterTypeOrUuidTheRecordSaysSo) {
  std::string bare = dir_ / "bare.plax";
  ASSERT_FALSE(MakeFlatDisk(bare, 8).empty());
  // This handle is the test's own, and disk_.handle stays null, so the disk must be closed here
  // and tear-down has only the connection to release.
  QorDivuVovHandle *handle = nullptr;
  ASSERT_EQ(QorDivuVov_Open(disk_.connection, bare.c_str(), 0, &handle), QOR_OK);
  QorDivuVovInfo *info = nullptr;
  ASSERT_EQ(QorDivuVov_GetInfo(handle, &info), QOR_OK);
  EXPECT_EQ(info->adapterType, static_cast<uint32_t>(QORDIVUVOV_ADAPTER_UNKNOWN));
  // A missing uuid is a null pointer, not an empty string, whereas missing geometry values read as
  // 0.
  EXPECT_EQ(info->uuid, nullptr);
  EXPECT_EQ(info->physGeo.cylinders, 0u);
  QorDivuVov_FreeInfo(info);
  EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
}

TEST_F(KitDiskTest, ReadMetadataSizeRules) {
  Open();
  ASSERT_EQ(QorDivuVov_WriteMetadata(disk_.handle, "note", "abc"), QOR_OK);
  struct Case {
    bool withBuffer;
    size_t size;
    QorError result;
    const char *copied; /* NULL: the buffer stays untouched */
  };
  // "abc" needs 4 bytes with its terminator, so size 4 is just enough and 3 is too small. The last
  // row shows that the size alone decides the result: without a buffer, a size of 4 succeeds and
  // nothing is copied.
  const Case cases[] = {
      {true, 4, QOR_OK, "abc"},
      {true, 100, QOR_OK, "abc"},
      {true, 3, QOR_E_BUFFER_TOOSMALL, nullptr},
      {true, 0, QOR_E_BUFFER_TOOSMALL, nullptr},
      {false, 0, QOR_E_BUFFER_TOOSMALL, nullptr},
      {false, 4, QOR_OK, nullptr},
  };
  for (const Case &c : cases) {
    char buffer[128];
    // The filler lets the check below tell an untouched buffer from one that was written to, even
    // if only the first byte was changed.
    memset(buffer, 'z', sizeof buffer);
    size_t required = 0;
    EXPECT_EQ(QorDivuVov_ReadMetadata(disk_.handle, "note", c.withBuffer ? buffer : nullptr, c.size,
                                      &required),
              c.result)
        << c.withBuffer << " " << c.size;
    EXPECT_EQ(required, 4u) << "the required size is always reported";
    if (c.copied != nullptr) {
      EXPECT_STREQ(buffer, c.copied);
    } else {
      EXPECT_EQ(buffer[0], 'z');
    }
  }
  size_t required = 99;
  char buffer[8];
  EXPECT_EQ(QorDivuVov_ReadMetadata(disk_.handle, "absent", buffer, sizeof buffer, &required),
            QOR_E_DISK_KEY_NOTFOUND);
  // The pointer for the required size may be left out when a buffer is given.
  EXPECT_EQ(QorDivuVov_ReadMetadata(disk_.handle, "note", buffer, sizeof buffer, nullptr), QOR_OK);
}

TEST_F(KitDiskTest, MetadataKeysOneAfterAnother) {
  Open();
  ASSERT_EQ(QorDivuVov_WriteMetadata(disk_.handle, "note", "x"), QOR_OK);
  size_t required = 0;
  EXPECT_EQ(QorDivuVov_GetMetadataKeys(disk_.handle, nullptr, 0, &required), QOR_E_BUFFER_TOOSMALL);
  ASSERT_GT(required, 1u);
  // The spare bytes and the filler make the refused call checkable: one byte short must copy
  // nothing, not even the first key.
  std::vector<char> buffer(required + 8, 'z');
  EXPECT_EQ(QorDivuVov_GetMetadataKeys(disk_.handle, buffer.data(), required - 1, &required),
            QOR_E_BUFFER_TOOSMALL);
  EXPECT_EQ(buffer[0], 'z');
  ASSERT_EQ(QorDivuVov_GetMetadataKeys(disk_.handle, buffer.data(), required, &required), QOR_OK);

  std::vector<std::string> keys;
  size_t sum = 1;
  // The keys stand one after another, each ended by a zero byte, and an empty string ends the
  // list. Keys "a" and "bc" would take 2 + 3 + 1 = 6 bytes, which is why sum starts at 1.
  for (const char *key = buffer.data(); *key != '\0'; key += strlen(key) + 1) {
    keys.push_back(key);
    sum += strlen(key) + 1;
  }
  EXPECT_EQ(sum, required) << "each key with its terminator, and one more";
  EXPECT_EQ(buffer[required - 1], '\0');
  // The keys come without the "ddb." prefix they have in the descriptor, and the one written a
  // moment ago is among them.
  for (const char *expected : {"adapterType", "uuid", "geometry.cylinders", "note"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << expected;
  }
}

TEST_F(KitDiskTest, TheLastExitClosesDisksStillOpen) {
  Open();
  QorDivuVovHandle *left = disk_.handle;
  // The handle is kept in a local variable and cleared in the fixture, so that tear-down does not
  // close it again after the test has done so.
  disk_.handle = nullptr;
  EXPECT_EQ(QorDivuVov_Disconnect(disk_.connection), QOR_OK);
  disk_.connection = nullptr;
  // The disk is still open at this point, so closing it falls to the exit.
  QorDivuVov_Exit();

  DiskHandle *direct = nullptr;
  // The disk library is called directly, past the kit, to show that the exit has shut it down as
  // well.
  DivuVovError error = DivuVov_Open(path_.c_str(), 0, nullptr, &direct);
  EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_NOINIT) << "the disk library is shut down";
  EXPECT_EQ(QorDivuVov_Close(left) & 0xFFFF, QOR_E_DISK_NOINIT) << "the record is still freed";

  // The fixture's tear-down expects a kit and a connection.
  ASSERT_EQ(KitInit(nullptr), QOR_OK);
  ASSERT_EQ(QorDivuVov_Connect(nullptr, &disk_.connection), QOR_OK);
}

}  // namespace
