/*
 * NBD-served extents over a fake NBD client: which paths are remote, the descriptor made up for
 * a remote disk, and how the client's results become the library's.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "descriptor.h"
#include "descriptorKinds.h"
#include "descriptorOpenInt.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "iovector.h"
#include "loopback.h"
#include "nbdClient.h"

namespace {

/* What the fake client answers and what it was asked. */
struct FakeNbd {
  // In each pair the NBDError alone decides whether the fake call fails. The DivuVovError beside
  // it is handed out either way, so a test can pair a failure with a missing or unrelated cause.
  NBDError openResult = NBD_ERR_SUCCESS;
  DivuVovError openError = 0;
  NBDError transferResult = NBD_ERR_SUCCESS;
  DivuVovError transferError = 0;
  NBDError closeResult = NBD_ERR_SUCCESS;
  DivuVovError closeError = 0;
  // The sizes differ on purpose: 2048 sectors are 1048576 bytes, while the first figure is 512
  // more, so a test can tell which one a result came from. The geometry 2 * 16 * 63 covers 2016
  // sectors, less than the 2048 of the capacity.
  NbdOpenInfo info = {1048576 + 512, 512, 2048, 2, 16, 63};
  std::string connection;
  uint32_t openFlags = 0;
  uint64_t startSector = 0;
  uint32_t numEntries = 0;
  int closes = 0;
  // The server's sectors, zeroed at first; sector n starts at byte n * 512. Tests look here
  // directly to see what really arrived.
  std::vector<uint8_t> disk = std::vector<uint8_t>(2048 * 512);
  std::map<std::string, std::string> ddb = {{"uuid", "remote-uuid"}};
  NBDError ddbSetResult = NBD_ERR_SUCCESS;
  // Only FakeDDBOffered reads this; the fake's gets and sets go on answering whatever it says.
  bool ddbOffered = true;
  /* Gets asked so far; from get number lostAtGet on (0 first) the connection is gone. */
  int ddbGets = 0;
  // A negative value means the connection is never lost, and the gets are then not counted either.
  int lostAtGet = -1;
  /* What a get of a key the server does not give answers. */
  NBDError absentResult = NBD_ERR_GENERIC;
};
// The client is a table of plain functions and none of them takes a test object, so they reach the
// current test's fake through this pointer. It is set only between SetUp and TearDown.
FakeNbd *gFake = nullptr;
/* The context the fake hands out; the extent only passes it back. */
NBD_Context *const kContext = reinterpret_cast<NBD_Context *>(0x5000);

// The arguments are recorded before the result is decided, so a refused open leaves its trace too.
// The context and info are filled only on success.
NBDError FakeOpen(const char *connection, uint32_t flags, uint32_t openFlags, NBD_Context **context,
                  NbdOpenInfo *info, DivuVovError *error) {
  EXPECT_EQ(flags, 0u);
  gFake->connection = connection;
  gFake->openFlags = openFlags;
  *error = gFake->openError;
  if (gFake->openResult != NBD_ERR_SUCCESS) {
    return gFake->openResult;
  }
  *context = kContext;
  *info = gFake->info;
  return NBD_ERR_SUCCESS;
}

// Both directions share this body. A configured failure returns before any byte moves, so a failed
// write leaves the disk as it was. The range must lie within the fake's 2048 sectors, as it is not
// checked here.
NBDError Transfer(bool read, NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                  struct iovec *entries, DivuVovError *error) {
  EXPECT_EQ(context, kContext);
  gFake->startSector = startSector;
  gFake->numEntries = numEntries;
  *error = gFake->transferError;
  if (gFake->transferResult != NBD_ERR_SUCCESS) {
    return gFake->transferResult;
  }
  uint8_t *at = gFake->disk.data() + startSector * 512;
  // The entries are consecutive on the disk though scattered in memory: with two entries of 512
  // bytes at sector 10, the second one lands at byte 5632.
  for (uint32_t index = 0; index < numEntries; index++) {
    if (read) {
      memcpy(entries[index].iov_base, at, entries[index].iov_len);
    } else {
      memcpy(at, entries[index].iov_base, entries[index].iov_len);
    }
    at += entries[index].iov_len;
  }
  return NBD_ERR_SUCCESS;
}

NBDError FakeRead(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                  struct iovec *entries, DivuVovError *error) {
  return Transfer(true, context, startSector, numEntries, entries, error);
}

NBDError FakeWrite(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                   struct iovec *entries, DivuVovError *error) {
  return Transfer(false, context, startSector, numEntries, entries, error);
}

// The close is counted even when it is set to fail, so the count tells how often the connection
// was released, not how often that went well.
NBDError FakeClose(NBD_Context *context, DivuVovError *error) {
  EXPECT_EQ(context, kContext);
  gFake->closes++;
  *error = gFake->closeError;
  return gFake->closeResult;
}

NBDError FakeDDBGet(NBD_Context *context, const char *key, char **value) {
  EXPECT_EQ(context, kContext);
  // The count moves only while lostAtGet is not negative. The old count is compared: with
  // lostAtGet 2, gets 0 and 1 are answered, and get 2 and every later one fail, as on a connection
  // that stays gone.
  if (gFake->lostAtGet >= 0 && gFake->ddbGets++ >= gFake->lostAtGet) {
    return NBD_ERR_NETWORK_CONNECT;
  }
  // The value goes out as a strdup copy, so the receiver owns it and later sets do not alter it.
  auto found = gFake->ddb.find(key);
  if (found == gFake->ddb.end()) {
    return gFake->absentResult;
  }
  *value = strdup(found->second.c_str());
  return NBD_ERR_SUCCESS;
}

// A refused set leaves the map untouched, so a test can tell from the map whether a value arrived.
NBDError FakeDDBSet(NBD_Context *context, const char *key, const char *value) {
  EXPECT_EQ(context, kContext);
  if (gFake->ddbSetResult != NBD_ERR_SUCCESS) {
    return gFake->ddbSetResult;
  }
  gFake->ddb[key] = value;
  return NBD_ERR_SUCCESS;
}

// The array has one slot more than there are keys, and calloc leaves that last one null as the end
// mark. The array and each key are separate allocations for the receiver to free.
NBDError FakeDDBEnum(NBD_Context *context, char ***keys) {
  EXPECT_EQ(context, kContext);
  *keys = static_cast<char **>(calloc(gFake->ddb.size() + 1, sizeof(char *)));
  size_t index = 0;
  for (const auto &entry : gFake->ddb) {
    (*keys)[index++] = strdup(entry.first.c_str());
  }
  return NBD_ERR_SUCCESS;
}

bool FakeDDBOffered(const NBD_Context *context) {
  EXPECT_EQ(context, kContext);
  return gFake->ddbOffered;
}

// The entries are matched by position, so their order must follow the fields of NbdExtentClient.
// Read and write have the same signature, and swapping them would still compile.
const NbdExtentClient kFakeClient = {FakeOpen,   FakeRead,   FakeWrite,   FakeClose,
                                     FakeDDBGet, FakeDDBSet, FakeDDBEnum, FakeDDBOffered};

// Puts the fake in place of the library's NBD client for the length of one test. Each test gets a
// new fixture object and with it a fake with the default answers.
class NbdExtentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    gFake = &fake_;
    NbdExtentSetClient(&kFakeClient);
  }
  // The client is withdrawn before gFake is cleared, because every function of the fake
  // dereferences that pointer.
  void TearDown() override {
    NbdExtentSetClient(nullptr);
    gFake = nullptr;
    DivuVov_Exit();
  }

  /* The extent of a remote path, opened the way the descriptor opens it. */
  DivuVovError OpenExtent(const char *connection, Extent **extent, uint32_t flags = 0) {
    // No size is given here: the extent has to learn its size from the client's answer to the
    // open.
    ExtentLineInfo info = {};
    info.openFlags = flags;
    info.access = DESCRIPTOR_ACCESS_RW;
    return DescriptorOpenExtentOfType(EXTENT_TYPE_NBD, &info, connection, ".", nullptr, extent);
  }

  // Sends one buffer as a single-entry request straight to the extent's rwv. The buffer must hold
  // whole sectors. The return code is DIVUVOV_ASYNC even when the transfer fails, so the outcome
  // is to be read from the returned request's error.
  DiskLinkRequest Transfer(Extent *extent, bool read, uint64_t start, std::string *buffer) {
    struct iovec entry = {buffer->data(), buffer->size()};
    IOV iov = {};
    iov.startSector = start;
    iov.numSectors = buffer->size() / 512;
    iov.numBytes = buffer->size();
    iov.numEntries = 1;
    iov.read = read;
    iov.entries = &entry;
    DiskLinkRequest request = {};
    // The request starts with all its bytes outstanding and must be down to 0 when rwv returns.
    // That also makes it sound to keep the IOV and its entry on this stack frame.
    request.outstanding = iov.numBytes;
    EXPECT_EQ(DivuVov_ErrorCode(extent->interface->rwv(extent, nullptr, &iov, &request)),
              DIVUVOV_ASYNC);
    EXPECT_EQ(request.outstanding, 0u);
    return request;
  }

  FakeNbd fake_;
};

TEST(NbdExtentPath, AnAtSignFollowedByAColonIsRemote) {
  struct Case {
    const char *text;
    bool remote;
  };
  // The order counts: a colon has to come somewhere after an at sign. "c:\disk@host" has both but
  // the colon comes first, so it is local, while "a@b@c:1" is remote in spite of its second at
  // sign.
  for (const Case &c :
       {Case{"disk.vmdk@host:902", true}, Case{"ha-nfc://[ds1] vm/vm.vmdk@esx:902?root/pass", true},
        Case{"a@b@c:1", true}, Case{"@:", true}, Case{"host:902", false},
        Case{"c:\\disk@host", false}, Case{"disk@host", false}, Case{"/local/disk.plax", false}}) {
    EXPECT_EQ(NbdExtentIsNbdPath(c.text), c.remote) << c.text;
  }
}

// No descriptor file exists for this path: the descriptor is put together from the client's answer
// to the open, and the single extent opened along the way is handed back in the list.
TEST_F(NbdExtentTest, TheRemoteDiskMakesItsDescriptor) {
  Descriptor *descriptor = nullptr;
  ExtentListNode *extents = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DescriptorOpen("disk.vmdk@host:902", &descriptor, OPEN_RDONLY,
                                               nullptr, nullptr, &extents, nullptr)));
  EXPECT_EQ(fake_.connection, "disk.vmdk@host:902");
  EXPECT_EQ(fake_.openFlags, static_cast<uint32_t>(OPEN_RDONLY));
  EXPECT_EQ(descriptor->kind, DESCRIPTOR_KIND_NBD);
  EXPECT_EQ(descriptor->createType, DIVUVOV_CREATETYPE_CUSTOM);
  EXPECT_EQ(descriptor->CID, 0u);
  // This value stands for having no parent.
  EXPECT_EQ(descriptor->parentCID, 0xFFFFFFFFu);
  ASSERT_EQ(descriptor->numExtents, 1u);
  EXPECT_EQ(descriptor->extents[0].typeId, EXTENT_TYPE_NBD);
  EXPECT_EQ(descriptor->extents[0].size, 2048u);
  EXPECT_EQ(descriptor->extents[0].fileText, nullptr);
  struct Entry {
    const char *key;
    const char *value;
  };
  // The geometry is that of the fake's open info. The other three values are neither in that info
  // nor in the fake's data base, so they have to be supplied on this side.
  for (const Entry &e : {Entry{"geometry.cylinders", "2"}, Entry{"geometry.heads", "16"},
                         Entry{"geometry.sectors", "63"}, Entry{"adapterType", "buslogic"},
                         Entry{"virtualHWVersion", "9"}, Entry{"toolsVersion", "1"}}) {
    char *value = DDB_Get(descriptor->ddb, e.key);
    EXPECT_STREQ(value, e.value) << e.key;
    free(value);
  }
  ASSERT_NE(extents, nullptr);
  EXPECT_STREQ(extents->extent->interface->name, "nbd");
  EXPECT_EQ(NbdExtentGetConnection(extents->extent), kContext);
  // Closing the list closes the connection, exactly once; the descriptor is separate and is freed
  // on its own.
  EXPECT_TRUE(DivuVov_IsSuccess(DescriptorCloseExtents(extents)));
  EXPECT_EQ(fake_.closes, 1);
  DescriptorFree(descriptor);
}

TEST_F(NbdExtentTest, OpenAndCloseResultsMapToTheLibrarysErrors) {
  const DivuVovError ioFailure = DivuVov_MakeError(DIVUVOV_IOMGR, 5, 0);
  const DivuVovError notFound = DivuVov_MakeError(DIVUVOV_FILENOTFOUND, 0, 0);
  struct Case {
    NBDError result;
    DivuVovError told;
    DivuVovError expected;
  };
  // The client's error counts only when the result is NBD_ERR_DIVUVOV and the error is not 0. In
  // the last row notFound is given as well, but the result is a network error, so the NBD code
  // wins.
  for (const Case &c : {
           Case{NBD_ERR_SUCCESS, 0, 0},
           /* The client's own error passes through. */
           Case{NBD_ERR_DIVUVOV, notFound, notFound},
           Case{NBD_ERR_DIVUVOV, ioFailure, ioFailure},
           /* A cause claimed but not given is still a failure. */
           Case{NBD_ERR_DIVUVOV, 0, DivuVov_MakeErrorFromNbd(NBD_ERR_DIVUVOV)},
           Case{NBD_ERR_NETWORK_CONNECT, notFound, DivuVov_MakeErrorFromNbd(9)},
       }) {
    // Each row is used twice: first as the answer to an open, then as the answer to the close of
    // an extent that opened well.
    fake_.openResult = c.result;
    fake_.openError = c.told;
    Extent *extent = nullptr;
    EXPECT_EQ(OpenExtent("d@h:1", &extent), c.expected) << c.result;
    // A failed open must leave the pointer null, so there is nothing to close.
    EXPECT_EQ(extent != nullptr, c.result == NBD_ERR_SUCCESS);
    if (extent != nullptr) {
      EXPECT_EQ(extent->info.numSectors, 2048u);
      extent->interface->close(extent);
    }

    fake_.openResult = NBD_ERR_SUCCESS;
    ASSERT_TRUE(DivuVov_IsSuccess(OpenExtent("d@h:1", &extent)));
    // Set only after the open has succeeded, so the row's result reaches the close alone.
    fake_.closeResult = c.result;
    fake_.closeError = c.told;
    EXPECT_EQ(extent->interface->close(extent), c.expected) << c.result;
    // The fake lives through the whole loop; without this reset the next row's first extent would
    // be closed with this row's failure.
    fake_.closeResult = NBD_ERR_SUCCESS;
  }
}

// Transfers are stricter than open and close: a client's error passes through only if it is of the
// DIVUVOV_IOMGR kind.
TEST_F(NbdExtentTest, TransferResultsPassOnlyIoManagerFailures) {
  Extent *extent = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(OpenExtent("d@h:1", &extent)));
  std::string written = PatternBytes(0, 1024);
  EXPECT_EQ(Transfer(extent, false, 10, &written).error, 0u);
  EXPECT_EQ(fake_.startSector, 10u);
  EXPECT_EQ(fake_.numEntries, 1u);
  std::string read(1024, '\0');
  EXPECT_EQ(Transfer(extent, true, 10, &read).error, 0u);
  EXPECT_EQ(read, written);

  const DivuVovError ioFailure = DivuVov_MakeError(DIVUVOV_IOMGR, 5, 0);
  struct Case {
    NBDError result;
    DivuVovError told;
    uint32_t expected;
  };
  // The second row has a DIVUVOV_FILEIO cause, which is dropped for the NBD code 19. In the third
  // the cause would be fit to pass, but the result is not NBD_ERR_DIVUVOV, so code 12 is reported.
  for (const Case &c : {
           Case{NBD_ERR_DIVUVOV, ioFailure, static_cast<uint32_t>(ioFailure)},
           Case{NBD_ERR_DIVUVOV, DivuVov_MakeError(DIVUVOV_FILEIO, 2, 0),
                static_cast<uint32_t>(DivuVov_MakeErrorFromNbd(19))},
           Case{NBD_ERR_LOST_CONNECTION, ioFailure,
                static_cast<uint32_t>(DivuVov_MakeErrorFromNbd(12))},
       }) {
    fake_.transferResult = c.result;
    fake_.transferError = c.told;
    for (bool reading : {true, false}) {
      EXPECT_EQ(Transfer(extent, reading, 0, &read).error, c.expected)
          << c.result << " read " << reading;
    }
  }
  fake_.transferResult = NBD_ERR_SUCCESS;

  /* A range without buffers is not sent. */
  fake_.startSector = 99;
  // 99 is a marker: had the request reached the client, Transfer would have replaced it with the 3
  // set below.
  struct iovec noData = {IOV_NO_DATA_BASE, 512};
  IOV iov = {};
  iov.startSector = 3;
  iov.numSectors = 1;
  iov.numBytes = 512;
  iov.numEntries = 1;
  iov.read = true;
  iov.entries = &noData;
  DiskLinkRequest request = {};
  request.outstanding = iov.numBytes;
  extent->interface->rwv(extent, nullptr, &iov, &request);
  // Although nothing is sent, the request has to be completed, or whoever waits for its bytes
  // would wait forever.
  EXPECT_EQ(request.outstanding, 0u);
  EXPECT_EQ(request.error, 0u);
  EXPECT_EQ(fake_.startSector, 99u);
  extent->interface->close(extent);
}

/* Records of the extent show the remote path without the password or ticket it may carry. */
TEST_F(NbdExtentTest, RecordsHideTheCredentials) {
  // Capturing starts before the open so that the records of the open itself are searched too.
  LogCapture log;
  Extent *extent = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(OpenExtent("ha-nfc://[ds] vm/vm.vmdk@esx:902?root/s3cret", &extent)));
  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->getInfo(extent, &info)));
  // The name is cut before the "?" that starts the user and password; the "!" form further down is
  // cut at its mark in the same way.
  EXPECT_STREQ(info->fileName, "ha-nfc://[ds] vm/vm.vmdk@esx:902");
  EXPECT_EQ(info->typeId, 5u);
  EXPECT_EQ(info->numSectors, 2048u);
  ExtentFreeInfo(info);
  ExtentFileInfo *fileInfo = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->getFileInfo(extent, &fileInfo)));
  EXPECT_STREQ(fileInfo->fileName, "ha-nfc://[ds] vm/vm.vmdk@esx:902");
  // This is the byte size the server reported, not 2048 * 512, which would be 512 less.
  EXPECT_EQ(fileInfo->sizeBytes, 1048576u + 512);
  ExtentFreeFileInfo(fileInfo);
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->setFileName(extent, "tirn-nfc://d@h:1!tkt")));
  ASSERT_TRUE(DivuVov_IsSuccess(extent->interface->getFileInfo(extent, &fileInfo)));
  EXPECT_STREQ(fileInfo->fileName, "tirn-nfc://d@h:1");
  ExtentFreeFileInfo(fileInfo);
  EXPECT_EQ(extent->interface->waitForIO(extent), 0);
  extent->interface->close(extent);
  // Checked only after the close, so that its records are covered as well.
  EXPECT_FALSE(log.Saw("s3cret"));
  EXPECT_FALSE(log.Saw("tkt"));
}

/* A remote disk through the public operations: its data and its disk data base are the
 * server's. */
TEST_F(NbdExtentTest, ARemoteDiskIsReadAndWrittenThroughTheClient) {
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open("disk@host:902", 0, nullptr, &handle)));
  DivuVovInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  EXPECT_EQ(info->capacity, 2048u);
  DivuVov_FreeInfo(info);
  std::string written = PatternBytes(512, 2048);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Write(handle, 7, 4, written.data(), nullptr, nullptr)));
  std::string read(2048, '\0');
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 7, 4, read.data(), nullptr, nullptr)));
  EXPECT_EQ(read, written);
  // Looks at the server's bytes directly, from 7 * 512 = 3584 on. Reading back through the library
  // alone would not notice a wrong offset used both ways.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(fake_.disk.data()) + 7 * 512, 2048), written);

  char *value = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBGet(handle, "uuid", &value)));
  EXPECT_STREQ(value, "remote-uuid");
  free(value);
  /* A value the server does not have is no value. */
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBGet(handle, "absent", &value)));
  // value still held the pointer freed above, so the get itself must have stored null, though the
  // client answered with an error.
  EXPECT_EQ(value, nullptr);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_DBSet(handle, "comment", "remote")));
  EXPECT_EQ(fake_.ddb["comment"], "remote");
  // Unlike a get of a missing key, a failed set is reported, with the client's code.
  fake_.ddbSetResult = NBD_ERR_SOCKET_IO;
  EXPECT_EQ(DivuVov_DBSet(handle, "comment", "lost"), DivuVov_MakeErrorFromNbd(10));
  char **keys = DivuVov_DBEnum(handle);
  ASSERT_NE(keys, nullptr);
  std::string names;
  // The list ends with a null entry; the caller frees each key and then the array.
  for (char **key = keys; *key != nullptr; key++) {
    names += std::string(*key) + " ";
    free(*key);
  }
  free(keys);
  EXPECT_NE(names.find("comment "), std::string::npos) << names;
  EXPECT_NE(names.find("uuid "), std::string::npos) << names;
  fake_.ddbSetResult = NBD_ERR_SUCCESS;

  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  EXPECT_EQ(fake_.closes, 1);
}

/* The first write renews the content ID in the server's data base where the transport offers
 * one: a failed renewal fails the write there, and where none is offered the write goes on. */
TEST_F(NbdExtentTest, TheFirstWriteRenewsTheContentIdWhereTheDataBaseIsOffered) {
  struct Case {
    const char *what;
    bool offered;
    NBDError setResult;
    bool writes;
  };
  // In the last row the set would fail as well, so the write can succeed only if the missing data
  // base is tolerated.
  const Case cases[] = {
      {"offered", true, NBD_ERR_SUCCESS, true},
      {"offered but lost", true, NBD_ERR_SOCKET_IO, false},
      {"not offered", false, NBD_ERR_DIVUVOV, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The rows share one fake: a key left by the first row would make the second look as if its
    // renewal had worked.
    fake_.ddb.erase("longContentID");
    fake_.ddbOffered = c.offered;
    fake_.ddbSetResult = c.setResult;
    // Every row writes the same pattern to the same sectors, so the bytes of an earlier row would
    // pass for a write that landed.
    std::fill(fake_.disk.begin(), fake_.disk.end(), 0);
    // A new handle for each row, as the renewal belongs to the first write after an open.
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open("authd://disk@host:902!t", 0, nullptr, &handle)));
    std::string written = PatternBytes(512, 1024);
    DivuVovError error = DivuVov_Write(handle, 3, 2, written.data(), nullptr, nullptr);
    EXPECT_EQ(DivuVov_IsSuccess(error), c.writes) << DivuVov_Err2String(error);
    std::string landed(reinterpret_cast<char *>(fake_.disk.data()) + 3 * 512, 1024);
    // Where the renewal fails, the data must not have reached the server either, so the renewal
    // has to come before the transfer.
    EXPECT_EQ(landed == written, c.writes);
    EXPECT_EQ(fake_.ddb.count("longContentID"), c.offered && c.writes ? 1u : 0u);
    EXPECT_EQ(log.Saw("the content ID is not renewed"), !c.offered);
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  }
}

/* Metadata the server refuses or lacks reads as absent and the disk opens; a connection lost
 * during any of the open's metadata reads fails the open with the network error. */
TEST_F(NbdExtentTest, AConnectionLostDuringTheOpensMetadataReadsFailsTheOpen) {
  fake_.lostAtGet = 1 << 20;  // counts the gets of a whole open
  for (NBDError absent : {NBD_ERR_GENERIC, NBD_ERR_DIVUVOV}) {
    fake_.absentResult = absent;
    // Reset for each open, so the count that remains is that of the last one. Its absentResult
    // also stays in force for the loop below.
    fake_.ddbGets = 0;
    DiskHandle *handle = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open("disk@host:902", 0, nullptr, &handle))) << absent;
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  }
  const int gets = fake_.ddbGets;
  ASSERT_GT(gets, 0);
  // One open for each position at which the connection can go. Were there 3 gets, the loss would
  // come at get 0, 1 and 2 in turn, so no metadata read can mistake it for a missing value.
  for (int lost = 0; lost < gets; lost++) {
    fake_.lostAtGet = lost;
    fake_.ddbGets = 0;
    fake_.closes = 0;
    DiskHandle *handle = nullptr;
    EXPECT_EQ(DivuVov_Open("disk@host:902", 0, nullptr, &handle),
              DivuVov_MakeErrorFromNbd(NBD_ERR_NETWORK_CONNECT))
        << "lost at get " << lost << " of " << gets;
    EXPECT_EQ(handle, nullptr);
    // The caller got no handle, so the failed open has to close the connection itself, and only
    // once.
    EXPECT_EQ(fake_.closes, 1) << "the connection is released";
  }
}

/* The client's own failures reach the disk library as NBD errors carrying the client's code. */
TEST(NbdExtentClient, TheClientsFailuresBecomeNbdErrors) {
  // This test does not use the fixture, so no fake is installed and it must start and end the
  // library itself.
  ASSERT_TRUE(DivuVov_Init());
  int port = 0;
  // Listening first yields a port number that was free; once the socket is closed, a connection to
  // it is refused at once.
  int fd = loopback::Listen(&port);
  close(fd);  // nobody listens there
  struct {
    std::string line;
    NBDError code;
  } cases[] = {
      {"d@127.0.0.1:" + std::to_string(port), NBD_ERR_NETWORK_CONNECT},
      {"ha-nfc://d@h:1", NBD_ERR_MALFORMED_NAME},
  };
  for (const auto &c : cases) {
    ExtentLineInfo info = {};
    Extent *extent = nullptr;
    EXPECT_EQ(
        DescriptorOpenExtentOfType(EXTENT_TYPE_NBD, &info, c.line.c_str(), ".", nullptr, &extent),
        DivuVov_MakeErrorFromNbd(c.code))
        << c.line;
    EXPECT_EQ(extent, nullptr);
  }
  DivuVov_Exit();
}

}  // namespace

namespace {

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* A disk and its child made in a plain folder that is then renamed to look like a connection
 * string ("u@127.0.0.1:<port>", the port of a socket that listens): a caller that says the path is
 * a local file opens the files there, parents and check included, and no connection is tried.
 * Without the flag the same text still reaches the NBD client, as the remote road needs. */
TEST_F(NbdExtentTest, ALocalFileInAFolderNamedLikeAConnectionStringOpensLocally) {
  DivuVovTestDataCacheOff();
  int port = 0;
  // Kept open to the end: the fake client opens no sockets, so the listener would show a
  // connection made by any other way.
  int listener = loopback::Listen(&port);
  ASSERT_GE(listener, 0);
  TempDir dir;
  std::string plain = dir / "plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(Code(TestCreateDisk(plain + "/base.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)),
            0u);
  {
    DiskHandle *base = nullptr;
    // The data is written before the child is made, because a write renews the base's content ID
    // and a child that recorded the earlier one would no longer match.
    ASSERT_EQ(Code(DivuVov_Open((plain + "/base.plax").c_str(), 0, nullptr, &base)), 0u);
    std::string data = PatternBytes(0, 4096);
    EXPECT_EQ(Code(DivuVov_Write(base, 8, 8, data.data(), nullptr, nullptr)), 0u);
    DivuVov_Close(base);
  }
  ASSERT_EQ(Code(TestCreateChild(plain + "/base.plax", plain + "/child.plax")), 0u);
  std::string folder = dir / ("u@127.0.0.1:" + std::to_string(port));
  // Both files move together and the old path is gone, so the child must find its parent inside
  // the renamed folder.
  ASSERT_EQ(rename(plain.c_str(), folder.c_str()), 0);

  struct Case {
    const char *what;
    std::string path;
    uint32_t flags;
  } cases[] = {
      {"the disk", folder + "/base.plax", OPEN_RDONLY},
      {"the child and its parent", folder + "/child.plax", OPEN_RDONLY | OPEN_PARENT},
      {"writable, with its parent", folder + "/child.plax", OPEN_PARENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each row, so that a connection string found afterwards can only come from this
    // row's calls.
    fake_.connection.clear();
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(c.path.c_str(), c.flags | OPEN_LOCAL_FILE, nullptr, &handle)), 0u);
    std::string read(4096, '\0');
    EXPECT_EQ(Code(DivuVov_Read(handle, 8, 8, read.data(), nullptr, nullptr)), 0u);
    // The child was never written, so in its rows these bytes come from the base, which shows that
    // the parent was opened locally too.
    EXPECT_TRUE(read == PatternBytes(0, 4096)) << "the disk's own bytes";
    EXPECT_EQ(Code(DivuVov_Close(handle)), 0u);
    DivuVovCheckInfo *check = nullptr;
    EXPECT_EQ(Code(DivuVov_CheckWithFlags(c.path.c_str(), OPEN_LOCAL_FILE, nullptr, &check)), 0u);
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->errorsFound);
    DivuVov_FreeCheckInfo(check);
    EXPECT_EQ(fake_.connection, "") << "the NBD client is never asked";
  }
  struct pollfd waitFor = {listener, POLLIN, 0};
  // A timeout of 0 only looks: a connection made earlier would already be waiting on the listener
  // and make it readable.
  EXPECT_EQ(poll(&waitFor, 1, 0), 0) << "nothing connected to 127.0.0.1:" << port;
  close(listener);

  // The remote road is unchanged: without the flag the text is a connection string.
  DiskHandle *handle = nullptr;
  std::string remote = folder + "/base.plax";
  ASSERT_EQ(Code(DivuVov_Open(remote.c_str(), OPEN_RDONLY, nullptr, &handle)), 0u);
  // Here the fake does get the whole path as its connection string, and the open succeeds against
  // the fake's disk, not the file of that name.
  EXPECT_EQ(fake_.connection, remote);
  DivuVov_Close(handle);
}

}  // namespace
