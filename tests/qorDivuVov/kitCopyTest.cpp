/*
 * Making, copying and maintaining local disks through the kit: create by disk type with the
 * hardware version and adapter, children, clones (with an existing destination kept whole until
 * its copy is complete), delete, rename, shrink, defragment, attach, space and parent-path
 * queries, check and repair, and the arguments each operation refuses.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "flatImage.h"
#include "keySafeTestSupport.h"
#include "kitTestSupport.h"
#include "loopback.h"

namespace {

// The size of the source disk in 512-byte sectors, so 256 * 512 = 131072 bytes. The tests rely on
// it: writes at sector 7 and at sectors 64 to 127 must fit inside it, and half its byte size must
// be too little for a full flat copy.
constexpr uint64_t kSectors = 256;

/* The percents a progress output saw. */
struct Percents {
  // Holds the reports in the order they came, including one that is answered with "stop", because
  // the value is stored before the answer is worked out.
  std::vector<int> seen;
  int stopAt = -1; /* answer "stop" at the first report at or above this */
  static bool Report(void *data, int percent) {
    auto *self = static_cast<Percents *>(data);
    self->seen.push_back(percent);
    // True lets the operation go on. With stopAt at -1 the first half settles it; with stopAt at 0
    // a report of 0 gives 0 < 0, which is false, so the very first report stops the work.
    return self->stopAt < 0 || percent < self->stopAt;
  }
};

// Gives each test its own directory with one flat disk in it, a started kit and a local
// connection. The helpers that open a disk also close it before they return, so a test only has to
// close the handles it opened itself.
class KitCopyTest : public ::testing::Test {
 protected:
  // The recorded output is cleared before the kit starts, so what a test later counts or searches
  // in it comes from that test alone. The connection needs a started kit, hence the order.
  void SetUp() override {
    KitOutput::Clear();
    ASSERT_EQ(KitInit(nullptr), QOR_OK);
    ASSERT_EQ(QorDivuVov_Connect(nullptr, &local_), QOR_OK);
    source_ = dir_ / "source.plax";
    // The helper returns the bytes the disk holds, and they are kept as the expected content. On
    // disk this is two files, the descriptor source.plax and its extent source-flat.plax, which
    // the directory listings below count on.
    sourceBytes_ = MakeFlatDisk(source_, kSectors, 21, "ddb.adapterType = \"buslogic\"\n");
    // Contents() returns an empty vector on failure, so an empty sourceBytes_ would make a failed
    // read look like a match. Stopping here keeps the later comparisons meaningful.
    ASSERT_EQ(sourceBytes_.size(), kSectors * 512);
  }
  // Undoes SetUp in reverse: the connection is given back while the kit is still running, and then
  // the kit is shut down.
  void TearDown() override {
    EXPECT_EQ(QorDivuVov_Disconnect(local_), QOR_OK);
    QorDivuVov_Exit();
  }

  // Fields not named here stay zero through params{}. The capacity is in sectors, and the fixed
  // hardware version 13 is the value the create test reads back from the disk's metadata.
  static QorDivuVovCreateParams Params(uint32_t diskType, uint64_t capacity = kSectors,
                                       uint32_t adapter = QORDIVUVOV_ADAPTER_SCSI_LSILOGIC) {
    QorDivuVovCreateParams params{};
    params.diskType = diskType;
    params.adapterType = adapter;
    params.hwVersion = 13;
    params.capacity = capacity;
    return params;
  }

  // Opens on the local connection. On success the handle belongs to the caller, who has to close
  // it before the fixture is torn down.
  QorError Open(const std::string &path, uint32_t flags, QorDivuVovHandle **handle) {
    return QorDivuVov_Open(local_, path.c_str(), flags, handle);
  }

  /* Every byte of the disk at path, read through the kit (empty when it does not open). */
  std::vector<uint8_t> Contents(const std::string &path) {
    QorDivuVovHandle *handle = nullptr;
    if (Open(path, QORDIVUVOV_FLAG_OPEN_READ_ONLY, &handle) != QOR_OK) {
      return {};
    }
    QorDivuVovInfo *info = nullptr;
    std::vector<uint8_t> bytes;
    if (QorDivuVov_GetInfo(handle, &info) == QOR_OK) {
      // The capacity is reported in sectors, so the source disk's 256 give a buffer of 131072
      // bytes, read in a single call.
      bytes.resize(info->capacity * 512);
      // A failed read empties the vector as well, so a partly filled buffer is not taken for the
      // disk's content and the comparison with the expected bytes fails.
      if (QorDivuVov_Read(handle, 0, info->capacity, bytes.data()) != QOR_OK) {
        bytes.clear();
      }
      QorDivuVov_FreeInfo(info);
    }
    EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
    return bytes;
  }

  // Failures come back as text in brackets, so one comparison with the expected value covers them,
  // and a disk that does not open can be told from a key that cannot be read.
  std::string Metadata(const std::string &path, const char *key) {
    QorDivuVovHandle *handle = nullptr;
    if (Open(path, QORDIVUVOV_FLAG_OPEN_READ_ONLY, &handle) != QOR_OK) {
      return "(no open)";
    }
    char value[256] = {};
    size_t needed = 0;
    QorError error = QorDivuVov_ReadMetadata(handle, key, value, sizeof value, &needed);
    EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
    // Every read error gives "(none)", a missing key as well as a value that needs more than the
    // 256 bytes here. The returned string copies the characters before the local array goes away.
    return error == QOR_OK ? value : "(none)";
  }

  // Writes whole sectors through a handle of its own: 1024 bytes at sector 7 fill sectors 7 and 8.
  // The length of data should be a multiple of 512, as the division drops any remainder. The
  // result is the error of the open or, after that, of the write.
  QorError Write(const std::string &path, uint64_t sector, const std::vector<uint8_t> &data) {
    QorDivuVovHandle *handle = nullptr;
    QorError error = Open(path, 0, &handle);
    if (error == QOR_OK) {
      error = QorDivuVov_Write(handle, sector, data.size() / 512, data.data());
      EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
    }
    return error;
  }

  // Copies source_ over the local connection at both ends. The asked type is the only thing a
  // caller varies in the create parameters.
  QorError Clone(const std::string &destination, uint32_t diskType, bool overwrite,
                 Percents *percents = nullptr) {
    QorDivuVovCreateParams params = Params(diskType);
    // The callback is handed over only together with its record, because Report writes through the
    // data pointer without checking it for null.
    return QorDivuVov_Clone(local_, destination.c_str(), local_, source_.c_str(), &params,
                            percents != nullptr ? Percents::Report : nullptr, percents, overwrite);
  }

  /* The names in the test's directory. */
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no set order, so the names are sorted to let two
    // listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  QorDivuVovConnection *local_ = nullptr;
  std::string source_;
  std::vector<uint8_t> sourceBytes_;
};

// For each type the test creates a disk, checks the progress, the metadata and the create type,
// then writes the last sectors and reads the whole disk back through a second open.
TEST_F(KitCopyTest, EachLocalDiskTypeIsCreatedWithItsVersionAndAdapter) {
  struct Case {
    uint32_t diskType;
    uint32_t createType;
  };
  const Case cases[] = {
      {QORDIVUVOV_DISK_MONOLITHIC_SPARSE, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
      {QORDIVUVOV_DISK_MONOLITHIC_FLAT, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT},
      {QORDIVUVOV_DISK_SPLIT_SPARSE, DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {QORDIVUVOV_DISK_SPLIT_FLAT, DIVUVOV_CREATETYPE_TWOGB_FLAT},
      {QORDIVUVOV_DISK_STREAM_OPTIMIZED, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED},
      {QORDIVUVOV_DISK_CLUSTER_FLAT, DIVUVOV_CREATETYPE_ZELT},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.diskType);
    // The type's number goes into the file name because all the disks share one directory, and
    // create refuses a name that is taken.
    std::string path = dir_ / ("new" + std::to_string(test.diskType) + ".plax");
    // 2048 sectors make a 1 MiB disk. The IDE adapter differs from the default of Params(), so the
    // metadata check shows that the asked value was used.
    QorDivuVovCreateParams params = Params(test.diskType, 2048, QORDIVUVOV_ADAPTER_IDE);
    Percents percents;
    ASSERT_EQ(QorDivuVov_Create(local_, path.c_str(), &params, Percents::Report, &percents),
              QOR_OK);
    // Progress may repeat a value but not fall, and stays within 0 to 100. The first report has no
    // predecessor and is compared with 0; with no reports at all the loop checks nothing.
    for (size_t i = 0; i < percents.seen.size(); i++) {
      EXPECT_GE(percents.seen[i], i == 0 ? 0 : percents.seen[i - 1]);
      EXPECT_LE(percents.seen[i], 100);
    }
    EXPECT_EQ(Metadata(path, "virtualHWVersion"), "13");
    EXPECT_EQ(Metadata(path, "adapterType"), "ide");

    QorDivuVovHandle *handle = nullptr;
    ASSERT_EQ(Open(path, 0, &handle), QOR_OK);
    QorDivuVovInfo *info = nullptr;
    ASSERT_EQ(QorDivuVov_GetInfo(handle, &info), QOR_OK);
    EXPECT_EQ(info->capacity, 2048u);
    QorDivuVov_FreeInfo(info);
    QorDivuVovFileModeInfo fileInfo{};
    ASSERT_EQ(QorDivuVov_GetFileModeInfo(handle, &fileInfo), QOR_OK);
    EXPECT_EQ(fileInfo.createType, test.createType);
    // The file name in this record is released by the caller with free(), unlike the information
    // record above, which has its own release call.
    free(fileInfo.fileName);
    std::vector<uint8_t> data(4 * 512, 0x5A);
    // Sectors 2044 to 2047 are the last four, since 2044 + 4 = 2048. Writing there shows that the
    // full capacity can be reached in each layout.
    ASSERT_EQ(QorDivuVov_Write(handle, 2044, 4, data.data()), QOR_OK);
    // The writing handle is closed before Contents() opens the same disk again, so the bytes
    // compared have gone through a close and a fresh open.
    ASSERT_EQ(QorDivuVov_Close(handle), QOR_OK);
    std::vector<uint8_t> back = Contents(path);
    ASSERT_EQ(back.size(), 2048u * 512);
    // The last 2048 of the 1048576 bytes must be the pattern just written, and the check after it
    // wants zero in everything before them, as nothing else was written to the new disk.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.end() - data.size()));
    EXPECT_TRUE(std::all_of(back.begin(), back.end() - data.size(),
                            [](uint8_t byte) { return byte == 0; }));
  }
}

TEST_F(KitCopyTest, AFailedCreateLeavesNoFiles) {
  std::string path = dir_ / "new.plax";
  // The listing taken before the failing calls is the measure: an equal listing afterwards means
  // that neither a descriptor nor an extent stayed behind.
  std::vector<std::string> before = Names();
  // The cluster file system's sparse kind needs that file system.
  QorDivuVovCreateParams clusterSparse = Params(QORDIVUVOV_DISK_CLUSTER_SPARSE);
  EXPECT_NE(QorDivuVov_Create(local_, path.c_str(), &clusterSparse, nullptr, nullptr), QOR_OK);
  EXPECT_EQ(Names(), before);
  // A preallocated disk that does not fit.
  QorDivuVovCreateParams flat = Params(QORDIVUVOV_DISK_MONOLITHIC_FLAT, 4096);
  {
    // The disk needs 4096 * 512 = 2097152 bytes and the limit allows 1048576, so the preallocation
    // cannot finish. The inner block ends the limit before the directory is looked at again.
    FileSizeLimit limit(4096 * 512 / 2);
    EXPECT_NE(QorDivuVov_Create(local_, path.c_str(), &flat, nullptr, nullptr), QOR_OK);
  }
  EXPECT_EQ(Names(), before);
}

// An unknown adapter leaves the key out of the metadata altogether. The expected "(none)" also
// shows that the new disk opens, since a failed open would read "(no open)".
TEST_F(KitCopyTest, AnAdapterLeftUnsetIsNotWritten) {
  std::string path = dir_ / "plain.plax";
  QorDivuVovCreateParams params =
      Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE, kSectors, QORDIVUVOV_ADAPTER_UNKNOWN);
  ASSERT_EQ(QorDivuVov_Create(local_, path.c_str(), &params, nullptr, nullptr), QOR_OK);
  EXPECT_EQ(Metadata(path, "adapterType"), "(none)");
}

TEST_F(KitCopyTest, CreateDoesNotReplaceAnExistingDisk) {
  QorDivuVovCreateParams params = Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE);
  // The path is that of the fixture's own disk. The comparison after the call shows that the
  // refusal came before the existing descriptor or extent was changed.
  EXPECT_NE(QorDivuVov_Create(local_, source_.c_str(), &params, nullptr, nullptr), QOR_OK);
  EXPECT_TRUE(Contents(source_) == sourceBytes_);
}

TEST_F(KitCopyTest, AChildReadsThroughToItsParentAndKeepsItsOwnWrites) {
  std::string child = dir_ / "child.plax";
  QorDivuVovHandle *parent = nullptr;
  ASSERT_EQ(Open(source_, 0, &parent), QOR_OK);
  Percents percents;
  EXPECT_EQ(QorDivuVov_CreateChild(parent, child.c_str(), QORDIVUVOV_DISK_MONOLITHIC_SPARSE,
                                   Percents::Report, &percents),
            QOR_OK);
  ASSERT_EQ(QorDivuVov_Close(parent), QOR_OK);
  // The child has no data of its own yet, so all 256 sectors have to come from the parent through
  // the link between them.
  EXPECT_TRUE(Contents(child) == sourceBytes_);

  std::vector<uint8_t> data(2 * 512, 0xC3);
  ASSERT_EQ(Write(child, 7, data), QOR_OK);
  std::vector<uint8_t> expected = sourceBytes_;
  // The same change is made to a copy in memory: sectors 7 and 8 are bytes 3584 to 4607. The child
  // must then show its own two sectors and the parent's 254 others.
  std::copy(data.begin(), data.end(), expected.begin() + 7 * 512);
  EXPECT_TRUE(Contents(child) == expected);
  EXPECT_TRUE(Contents(source_) == sourceBytes_) << "the parent is left alone";
}

/* A child of an encrypted disk opened with its key ring: the chain reads through to the
 * parent's data with that ring, and the parent's data stays ciphertext in its file. */
TEST_F(KitCopyTest, AChildOfAnEncryptedParentReadsThroughWithTheRing) {
  RingPtr ring = RingOfPassphrase("kit ring");
  std::string base = dir_ / "encrypted.plax";
  DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
  ASSERT_NE(encryption, nullptr);
  DivuVovEncryption_SetUserRing(encryption, ring.get());
  // The base disk is made with the disk library directly, with the encryption passed in the create
  // parameter. The encryption object is freed once the create call is done with it, while the ring
  // lives on to the end of the test.
  DivuVovCreateParam param =
      TestDiskCreateParam(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors);
  param.encryption = encryption;
  ASSERT_EQ(DivuVov_Create(&param, nullptr, nullptr), 0u);
  DivuVovEncryption_Free(encryption);
  std::vector<uint8_t> data(kSectors * 512);
  // The 16-byte text fills the whole disk, as 131072 is a multiple of 16, and memcpy leaves out
  // the string's terminator. With the text in each sector, a search of the file would find any
  // part stored as plain data.
  for (size_t i = 0; i < data.size(); i += 16) {
    memcpy(&data[i], "PARENT-PLAINTXT!", 16);
  }
  QorDivuVovHandle *parent = nullptr;
  // This open takes the key ring as an extra argument. It is passed as a bare pointer, and the
  // RingPtr keeps the ownership.
  ASSERT_EQ(QorDivuVovOpenInt(local_, base.c_str(), 0, ring.get(), &parent), QOR_OK);
  ASSERT_EQ(QorDivuVov_Write(parent, 0, kSectors, data.data()), QOR_OK);

  std::string child = dir_ / "encrypted-child.plax";
  ASSERT_EQ(QorDivuVov_CreateChild(parent, child.c_str(), QORDIVUVOV_DISK_MONOLITHIC_SPARSE,
                                   nullptr, nullptr),
            QOR_OK);
  ASSERT_EQ(QorDivuVov_Close(parent), QOR_OK);
  QorDivuVovHandle *handle = nullptr;
  // The same child is opened first without the ring and then with it, so the ring is the only
  // difference between the refusal and the success.
  EXPECT_NE(QorDivuVov_Open(local_, child.c_str(), QORDIVUVOV_FLAG_OPEN_READ_ONLY, &handle), QOR_OK)
      << "the parent's data needs the ring";
  ASSERT_EQ(
      QorDivuVovOpenInt(local_, child.c_str(), QORDIVUVOV_FLAG_OPEN_READ_ONLY, ring.get(), &handle),
      QOR_OK);
  std::vector<uint8_t> read(data.size());
  ASSERT_EQ(QorDivuVov_Read(handle, 0, kSectors, read.data()), QOR_OK);
  EXPECT_TRUE(read == data);
  ASSERT_EQ(QorDivuVov_Close(handle), QOR_OK);
  EXPECT_EQ(FileBytes(base).find("PARENT-PLAINTXT!"), std::string::npos);
}

// Makes one copy per type and compares each byte by byte with the source, so a change of layout
// must not change what a reader sees.
TEST_F(KitCopyTest, ALocalCloneHoldsTheSourcesBytesInTheAskedType) {
  for (uint32_t diskType : {QORDIVUVOV_DISK_MONOLITHIC_SPARSE, QORDIVUVOV_DISK_MONOLITHIC_FLAT,
                            QORDIVUVOV_DISK_SPLIT_SPARSE}) {
    SCOPED_TRACE(diskType);
    std::string copy = dir_ / ("copy" + std::to_string(diskType) + ".plax");
    Percents percents;
    ASSERT_EQ(Clone(copy, diskType, false, &percents), QOR_OK);
    EXPECT_TRUE(Contents(copy) == sourceBytes_);
    // back() on an empty vector is undefined, so the test stops here if nothing was reported. The
    // copy has to end with a report of 100.
    ASSERT_FALSE(percents.seen.empty());
    EXPECT_EQ(percents.seen.back(), 100);
  }
}

TEST_F(KitCopyTest, AnExistingDestinationIsReplacedOnlyWithOverwrite) {
  std::string copy = dir_ / "copy.plax";
  // The old destination has 64 sectors where the source has 256, so its content cannot be mistaken
  // for the copy's, not even by length.
  std::vector<uint8_t> old = MakeFlatDisk(copy, 64, 5);
  EXPECT_EQ(Clone(copy, QORDIVUVOV_DISK_MONOLITHIC_SPARSE, false), QOR_E_FILE_ALREADY_EXISTS);
  EXPECT_TRUE(Contents(copy) == old);

  std::vector<std::string> before = Names();
  ASSERT_EQ(Clone(copy, QORDIVUVOV_DISK_MONOLITHIC_SPARSE, true), QOR_OK);
  EXPECT_TRUE(Contents(copy) == sourceBytes_);
  std::vector<std::string> after = Names();
  // The old disk's extent went with it; nothing of the swap is left behind.
  EXPECT_EQ(after, (std::vector<std::string>{"copy.plax", "source-flat.plax", "source.plax"}));
  // The first listing had four names, among them the old extent copy-flat.plax. The sparse copy is
  // a single file, so three are left.
  EXPECT_NE(before, after);
}

TEST_F(KitCopyTest, AnOverwritingCloneThatFailsPartWayLeavesTheOldDestination) {
  std::string copy = dir_ / "copy.plax";
  std::vector<uint8_t> old = MakeFlatDisk(copy, 64, 5);
  std::vector<std::string> before = Names();
  {
    // The limit is 65536 bytes. The flat copy needs 131072 and so cannot be finished, while the
    // old destination, with 32768 bytes of data, is already in place before the limit starts.
    FileSizeLimit limit(kSectors * 512 / 2);
    EXPECT_NE(Clone(copy, QORDIVUVOV_DISK_MONOLITHIC_FLAT, true), QOR_OK);
  }
  // The overwrite was allowed, yet the old bytes must still be there: the destination may be
  // replaced only once the new copy is complete.
  EXPECT_TRUE(Contents(copy) == old);
  EXPECT_EQ(Names(), before) << "the unfinished copy is removed";
}

TEST_F(KitCopyTest, AStoppedCloneLeavesNoDisk) {
  std::string copy = dir_ / "copy.plax";
  Percents percents;
  // Any percent from 0 up meets this, so the copy is told to stop at the first report it makes.
  percents.stopAt = 0;
  // The low 16 bits carry the kit's own error code, and higher bits can hold further detail. The
  // mask keeps such detail from upsetting the comparison.
  EXPECT_EQ(Clone(copy, QORDIVUVOV_DISK_MONOLITHIC_SPARSE, false, &percents) & 0xFFFF,
            QOR_E_CANCELLED);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(KitCopyTest, RenameAndUnlinkMoveAndDeleteTheDiskWithItsFiles) {
  std::string moved = dir_ / "moved.plax";
  ASSERT_EQ(QorDivuVov_Rename(source_.c_str(), moved.c_str()), QOR_OK);
  EXPECT_TRUE(Contents(moved) == sourceBytes_);
  // The extent is renamed along with the descriptor, from source-flat.plax to moved-flat.plax, and
  // no file with the old name remains.
  EXPECT_EQ(Names(), (std::vector<std::string>{"moved-flat.plax", "moved.plax"}));

  ASSERT_EQ(QorDivuVov_Unlink(local_, moved.c_str()), QOR_OK);
  EXPECT_TRUE(Names().empty());
  // The first call has removed the disk, so the second has nothing to find. The mask again
  // compares the kit's code alone.
  EXPECT_EQ(QorDivuVov_Unlink(local_, moved.c_str()) & 0xFFFF, QOR_E_FILE_NOT_FOUND);
}

TEST_F(KitCopyTest, ShrinkAndDefragmentKeepTheData) {
  std::string sparse = dir_ / "sparse.plax";
  ASSERT_EQ(Clone(sparse, QORDIVUVOV_DISK_MONOLITHIC_SPARSE, false), QOR_OK);
  // Zeros over sectors 64 to 127 put a written run of zero data among the source's bytes. It has
  // to read as zeros afterwards, whatever the two operations do with the space it takes.
  std::vector<uint8_t> zeros(64 * 512, 0);
  ASSERT_EQ(Write(sparse, 64, zeros), QOR_OK);
  std::vector<uint8_t> expected = Contents(sparse);
  // The expected bytes are read from the disk itself, after the write. Without this length check a
  // failed read here and another one at the end would both be empty and compare as equal.
  ASSERT_EQ(expected.size(), kSectors * 512);

  QorDivuVovHandle *handle = nullptr;
  ASSERT_EQ(Open(sparse, 0, &handle), QOR_OK);
  EXPECT_EQ(QorDivuVov_Defragment(handle, nullptr, nullptr), QOR_OK);
  EXPECT_EQ(QorDivuVov_Shrink(handle, nullptr, nullptr), QOR_OK);
  // Both operations work on the open handle. It is closed first so that the final comparison reads
  // the disk through a fresh open.
  ASSERT_EQ(QorDivuVov_Close(handle), QOR_OK);
  EXPECT_TRUE(Contents(sparse) == expected);
}

TEST_F(KitCopyTest, AChildOpenedAloneIsAttachedToItsParent) {
  std::string child = dir_ / "child.plax";
  QorDivuVovHandle *parent = nullptr;
  ASSERT_EQ(Open(source_, 0, &parent), QOR_OK);
  ASSERT_EQ(QorDivuVov_CreateChild(parent, child.c_str(), QORDIVUVOV_DISK_MONOLITHIC_SPARSE,
                                   nullptr, nullptr),
            QOR_OK);
  ASSERT_EQ(QorDivuVov_Close(parent), QOR_OK);

  // The variable is used again for a second handle, this time read-only, since the parent only has
  // to supply data to the chain.
  ASSERT_EQ(Open(source_, QORDIVUVOV_FLAG_OPEN_READ_ONLY, &parent), QOR_OK);
  QorDivuVovHandle *alone = nullptr;
  // The single-link flag opens the child without its parent, which leaves the link for the attach
  // call to make.
  ASSERT_EQ(Open(child, QORDIVUVOV_FLAG_OPEN_SINGLE_LINK, &alone), QOR_OK);
  EXPECT_EQ(QorDivuVov_IsAttachPossible(parent, alone), QOR_OK);
  ASSERT_EQ(QorDivuVov_Attach(parent, alone), QOR_OK);
  std::vector<uint8_t> bytes(kSectors * 512);
  ASSERT_EQ(QorDivuVov_Read(alone, 0, kSectors, bytes.data()), QOR_OK);
  // Nothing was ever written to the child, so these bytes can only come from the parent attached a
  // moment ago.
  EXPECT_TRUE(bytes == sourceBytes_);
  // Once attached, the parent is part of the child's chain, and the test closes that chain through
  // the child's handle alone.
  EXPECT_EQ(QorDivuVov_Close(alone), QOR_OK);
}

TEST_F(KitCopyTest, SpaceForACloneFollowsTheDiskType) {
  QorDivuVovHandle *handle = nullptr;
  ASSERT_EQ(Open(source_, QORDIVUVOV_FLAG_OPEN_READ_ONLY, &handle), QOR_OK);
  uint64_t flat = 0;
  ASSERT_EQ(QorDivuVov_SpaceNeededForClone(handle, QORDIVUVOV_DISK_MONOLITHIC_FLAT, &flat), QOR_OK);
  // A flat copy needs room for every sector, at least 131072 bytes. The check is a lower bound
  // because the disk's other data may add to it.
  EXPECT_GE(flat, kSectors * 512);
  uint64_t own = 0;
  ASSERT_EQ(QorDivuVov_SpaceNeededForClone(handle, QORDIVUVOV_DISK_UNCHANGED, &own), QOR_OK);
  EXPECT_EQ(own, flat) << "the source is flat itself";
  // Type 0 and the types from 7 to 9 are refused with an invalid argument instead of being given
  // an estimate.
  for (uint32_t diskType : {0u, 7u, 8u, 9u}) {
    uint64_t bytes = 0;
    EXPECT_EQ(QorDivuVov_SpaceNeededForClone(handle, diskType, &bytes), QOR_E_INVALID_ARG)
        << diskType;
  }
  EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
}

// Neither child.plax nor base.plax exists in the directory, so the answer is worked out from the
// two names: the relative parent name is placed in the child's folder.
TEST_F(KitCopyTest, TheParentPathFollowsTheSizeRule) {
  std::string child = dir_ / "child.plax";
  std::string expected = dir_ / "base.plax";
  size_t needed = 0;
  // A first call with no buffer and size 0 asks for the size. It fails as too small but still
  // reports the bytes needed, with the terminator counted.
  EXPECT_EQ(QorDivuVov_GetParentFullPath(child.c_str(), "base.plax", nullptr, 0, &needed),
            QOR_E_BUFFER_TOOSMALL);
  EXPECT_EQ(needed, expected.size() + 1);
  std::vector<char> buffer(needed, 'x');
  // One byte short must be refused too. The size is passed by value before the call writes to
  // needed, and the next call relies on needed still holding the full size.
  EXPECT_EQ(
      QorDivuVov_GetParentFullPath(child.c_str(), "base.plax", buffer.data(), needed - 1, &needed),
      QOR_E_BUFFER_TOOSMALL);
  ASSERT_EQ(
      QorDivuVov_GetParentFullPath(child.c_str(), "base.plax", buffer.data(), needed, &needed),
      QOR_OK);
  EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST_F(KitCopyTest, RepairChecksFirstAndRepairsOnlyWhenAsked) {
  std::string sparse = dir_ / "sparse.plax";
  ASSERT_EQ(Clone(sparse, QORDIVUVOV_DISK_MONOLITHIC_SPARSE, false), QOR_OK);
  EXPECT_EQ(QorDivuVov_Repair(local_, sparse.c_str(), false), QOR_OK) << "a sound disk";

  // Bytes past the last grain: a finding the repair mends.
  std::filesystem::resize_file(sparse, std::filesystem::file_size(sparse) + 300);
  // The order matters here: a check reports the damage, a repair mends it, and a second check
  // finds the disk sound. Asking only for a check must not mend anything.
  EXPECT_EQ(QorDivuVov_Repair(local_, sparse.c_str(), false), QOR_E_DISK_NEEDSREPAIR);
  EXPECT_EQ(QorDivuVov_Repair(local_, sparse.c_str(), true), QOR_OK);
  EXPECT_EQ(QorDivuVov_Repair(local_, sparse.c_str(), false), QOR_OK);
  EXPECT_TRUE(Contents(sparse) == sourceBytes_);

  // A header whose line-end test bytes were mangled in transfer cannot be trusted.
  std::vector<uint8_t> header = ReadFileRange(sparse, 0, 512);
  // The string is built from the two ends of the header, so zero bytes inside it do not cut the
  // search short.
  size_t at = std::string(header.begin(), header.end()).find("\n \r\n");
  ASSERT_NE(at, std::string::npos);
  {
    // Opening for both reading and writing keeps the file's content, where writing alone would
    // empty it. The block closes the file, and so flushes the changed byte, before it is read
    // again.
    std::fstream file(sparse, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    // Only the first line feed of the four-byte run becomes a carriage return, as a text-mode
    // transfer might do. The length of the file stays the same.
    file.put('\r');
  }
  std::vector<uint8_t> damaged = ReadFileRange(sparse, 0, 1 << 20);
  EXPECT_EQ(QorDivuVov_Repair(local_, sparse.c_str(), true), QOR_E_DISK_CANTREPAIR);
  EXPECT_TRUE(ReadFileRange(sparse, 0, 1 << 20) == damaged) << "left alone";
}

TEST_F(KitCopyTest, GrowIsRefusedForRemoteConnections) {
  QorDivuVovConnectParams params{};
  params.serverName = const_cast<char *>("esx.example");
  params.credType = QORDIVUVOV_CRED_NONE;
  QorDivuVovConnection *remote = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&params, &remote), QOR_OK);
  // The path is that of a real local disk. A call that overlooked the connection would grow it to
  // 512 sectors, and the comparison at the end would show that.
  EXPECT_EQ(QorDivuVov_Grow(remote, source_.c_str(), kSectors * 2, false, nullptr, nullptr),
            QOR_E_NOT_SUPPORTED);
  EXPECT_EQ(QorDivuVov_Repair(remote, source_.c_str(), false), QOR_E_NOT_SUPPORTED);
  EXPECT_EQ(QorDivuVov_Disconnect(remote), QOR_OK);
  EXPECT_TRUE(Contents(source_) == sourceBytes_);
}

// A table of calls, each with the exact error it must give. In the create and clone rows a single
// argument is wrong and the others are usable, so the error can be traced to that argument.
TEST_F(KitCopyTest, RefusedArgumentsTouchNothing) {
  QorDivuVovCreateParams sparse = Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE);
  QorDivuVovCreateParams typeSeven = Params(QORDIVUVOV_DISK_CLUSTER_THIN_TRANSFER);
  QorDivuVovCreateParams typeNine = Params(9);
  QorDivuVovCreateParams badAdapter = Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE, kSectors, 4);
  std::string fresh = dir_ / "fresh.plax";
  // Both pointers refer to strings that live to the end of the test. The file fresh.plax never
  // exists, so a create or clone that went ahead would show up in the listing.
  const char *path = fresh.c_str();
  const char *src = source_.c_str();
  uint64_t bytes = 0;
  struct Case {
    const char *name;
    // The call is stored and not yet made. The lambdas capture by reference and run in the loop
    // below, after the listing that the result is compared with.
    std::function<QorError()> call;
    QorError expected;
  };
  const Case cases[] = {
      {"create, no connection",
       [&] { return QorDivuVov_Create(nullptr, path, &sparse, nullptr, nullptr); },
       QOR_E_DISK_INVALID_CONNECTION},
      {"create, no params",
       [&] { return QorDivuVov_Create(local_, path, nullptr, nullptr, nullptr); },
       QOR_E_INVALID_ARG},
      {"create, empty path",
       [&] { return QorDivuVov_Create(local_, "", &sparse, nullptr, nullptr); }, QOR_E_INVALID_ARG},
      {"create, no path",
       [&] { return QorDivuVov_Create(local_, nullptr, &sparse, nullptr, nullptr); },
       QOR_E_INVALID_ARG},
      {"create, type 7",
       [&] { return QorDivuVov_Create(local_, path, &typeSeven, nullptr, nullptr); },
       QOR_E_INVALID_ARG},
      {"create, type 9",
       [&] { return QorDivuVov_Create(local_, path, &typeNine, nullptr, nullptr); },
       QOR_E_INVALID_ARG},
      {"create, adapter 4",
       [&] { return QorDivuVov_Create(local_, path, &badAdapter, nullptr, nullptr); },
       QOR_E_INVALID_ARG},
      {"child, no parent",
       [&] { return QorDivuVov_CreateChild(nullptr, path, 1, nullptr, nullptr); },
       QOR_E_INVALID_HANDLE},
      {"clone, no destination connection",
       [&] { return QorDivuVov_Clone(nullptr, path, local_, src, &sparse, nullptr, nullptr, 0); },
       QOR_E_DISK_INVALID_CONNECTION},
      {"clone, no source connection",
       [&] { return QorDivuVov_Clone(local_, path, nullptr, src, &sparse, nullptr, nullptr, 0); },
       QOR_E_DISK_INVALID_CONNECTION},
      {"clone, no destination path",
       [&] { return QorDivuVov_Clone(local_, nullptr, local_, src, &sparse, nullptr, nullptr, 0); },
       QOR_E_INVALID_ARG},
      {"clone, no source path",
       [&] {
         return QorDivuVov_Clone(local_, path, local_, nullptr, &sparse, nullptr, nullptr, 0);
       },
       QOR_E_INVALID_ARG},
      {"clone, no params",
       [&] { return QorDivuVov_Clone(local_, path, local_, src, nullptr, nullptr, nullptr, 0); },
       QOR_E_INVALID_ARG},
      {"clone, type 7",
       [&] { return QorDivuVov_Clone(local_, path, local_, src, &typeSeven, nullptr, nullptr, 0); },
       QOR_E_INVALID_ARG},
      {"unlink, no connection", [&] { return QorDivuVov_Unlink(nullptr, src); },
       QOR_E_DISK_INVALID_CONNECTION},
      {"unlink, no path", [&] { return QorDivuVov_Unlink(local_, nullptr); }, QOR_E_INVALID_ARG},
      {"rename, no destination", [&] { return QorDivuVov_Rename(src, nullptr); },
       QOR_E_INVALID_ARG},
      {"grow, no connection",
       [&] { return QorDivuVov_Grow(nullptr, src, 1024, false, nullptr, nullptr); },
       QOR_E_DISK_INVALID_CONNECTION},
      {"shrink, no handle", [&] { return QorDivuVov_Shrink(nullptr, nullptr, nullptr); },
       QOR_E_INVALID_HANDLE},
      {"defragment, no handle", [&] { return QorDivuVov_Defragment(nullptr, nullptr, nullptr); },
       QOR_E_INVALID_HANDLE},
      {"attach, no child", [&] { return QorDivuVov_Attach(nullptr, nullptr); },
       QOR_E_INVALID_HANDLE},
      {"attach possible, no child", [&] { return QorDivuVov_IsAttachPossible(nullptr, nullptr); },
       QOR_E_INVALID_HANDLE},
      {"space, no handle", [&] { return QorDivuVov_SpaceNeededForClone(nullptr, 1, &bytes); },
       QOR_E_INVALID_HANDLE},
      {"parent path, no name",
       [&] { return QorDivuVov_GetParentFullPath(src, nullptr, nullptr, 0, nullptr); },
       QOR_E_INVALID_ARG},
      {"repair, no path", [&] { return QorDivuVov_Repair(local_, nullptr, false); },
       QOR_E_INVALID_ARG},
      {"repair, no connection", [&] { return QorDivuVov_Repair(nullptr, src, false); },
       QOR_E_DISK_INVALID_CONNECTION},
  };
  std::vector<std::string> before = Names();
  for (const Case &test : cases) {
    EXPECT_EQ(test.call(), test.expected) << test.name;
  }
  // The unlink, rename, grow and repair rows name the source disk, so the listing and its bytes
  // together show that no refused call got as far as the files.
  EXPECT_EQ(Names(), before);
  EXPECT_TRUE(Contents(source_) == sourceBytes_);
}

/* The roads to and from other hosts, with a connection that names a server nobody answers on
 * (nothing is contacted before the file transfer itself). */
class KitTransferTest : public KitCopyTest {
 protected:
  void SetUp() override {
    KitCopyTest::SetUp();
    int port = 0;
    // Listening picks a port, and closing the socket at once leaves that port with nobody behind
    // it. A connection to it is then refused quickly.
    close(loopback::Listen(&port));
    QorDivuVovConnectParams params{};
    params.serverName = const_cast<char *>("127.0.0.1");
    params.port = static_cast<uint32_t>(port);
    params.credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
    params.credentials.text.userName = const_cast<char *>("root");
    params.credentials.text.password = password_.data();
    ASSERT_EQ(QorDivuVov_Connect(&params, &remote_), QOR_OK);
    // The second connection differs in the credential type alone. The user name and password are
    // still in the structure, but the type says that there are none.
    params.credType = QORDIVUVOV_CRED_NONE;
    ASSERT_EQ(QorDivuVov_Connect(&params, &anonymous_), QOR_OK);
  }
  // The two extra connections go first, because the base class disconnects the local one and then
  // shuts the kit down.
  void TearDown() override {
    EXPECT_EQ(QorDivuVov_Disconnect(remote_), QOR_OK);
    EXPECT_EQ(QorDivuVov_Disconnect(anonymous_), QOR_OK);
    KitCopyTest::TearDown();
  }

  // An unusual text, so that finding it anywhere in the kit's output means the password itself was
  // printed.
  std::string password_ = "pw-never-shown";
  QorDivuVovConnection *remote_ = nullptr;
  QorDivuVovConnection *anonymous_ = nullptr;
};

TEST_F(KitTransferTest, LocalChecksComeBeforeAnyTransfer) {
  const std::string existing = source_;
  const std::string fresh = dir_ / "fresh.plax";
  const char *remotePath = "[ds1] vm/disk.plax";
  struct Road {
    const char *name;
    QorDivuVovConnection *dst;
    const char *dstPath;
    QorDivuVovConnection *src;
    const char *srcPath;
    QorDivuVovCreateParams params;
    bool overwrite;
    QorError expected;
  };
  // The server never answers, so the error tells how far a call got: a local refusal has its own
  // code, and reaching the host gives the cannot-connect error. The split flat row asks for 2^50
  // sectors, or 2^59 bytes, to exceed any free space. The row between two hosts is refused before
  // either is contacted.
  const Road roads[] = {
      {"download onto an existing disk", local_, existing.c_str(), remote_, remotePath,
       Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE), false, QOR_E_FILE_ALREADY_EXISTS},
      {"download of a split flat disk larger than the free space", local_, fresh.c_str(), remote_,
       remotePath, Params(QORDIVUVOV_DISK_SPLIT_FLAT, uint64_t{1} << 50), false, QOR_E_DISK_FULL},
      {"download into type 7", local_, fresh.c_str(), remote_, remotePath,
       Params(QORDIVUVOV_DISK_CLUSTER_THIN_TRANSFER), false, QOR_E_NOT_SUPPORTED},
      {"download into type 8", local_, fresh.c_str(), remote_, remotePath,
       Params(QORDIVUVOV_DISK_CLUSTER_SPARSE), true, QOR_E_NOT_SUPPORTED},
      {"download", local_, fresh.c_str(), remote_, remotePath,
       Params(QORDIVUVOV_DISK_MONOLITHIC_FLAT), false, QOR_E_CANNOT_CONNECT_TO_HOST},
      {"overwriting download", local_, existing.c_str(), remote_, remotePath,
       Params(QORDIVUVOV_DISK_UNCHANGED), true, QOR_E_CANNOT_CONNECT_TO_HOST},
      {"upload without user credentials", anonymous_, remotePath, local_, source_.c_str(),
       Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE), false, QOR_E_NOT_SUPPORTED},
      {"upload", remote_, remotePath, local_, source_.c_str(),
       Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE), false, QOR_E_CANNOT_CONNECT_TO_HOST},
      {"between two hosts", remote_, remotePath, remote_, remotePath,
       Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE), true, QOR_E_NOT_SUPPORTED},
  };
  std::vector<std::string> before = Names();
  for (const Road &road : roads) {
    EXPECT_EQ(QorDivuVov_Clone(road.dst, road.dstPath, road.src, road.srcPath, &road.params,
                               nullptr, nullptr, road.overwrite),
              road.expected)
        << road.name;
  }
  // This call stands apart from the table because a Road holds its parameters by value and cannot
  // express a missing pointer.
  EXPECT_EQ(QorDivuVov_Clone(local_, fresh.c_str(), remote_, remotePath, nullptr, nullptr, nullptr,
                             false),
            QOR_E_INVALID_ARG)
      << "a download needs the disk type";
  // The failed overwriting download is covered here too: its destination was the source disk,
  // which must keep its files and bytes.
  EXPECT_EQ(Names(), before);
  EXPECT_TRUE(Contents(source_) == sourceBytes_);
  // Three rows get as far as the host: the download, the overwriting download and the upload. Each
  // leaves one warning, so a higher count would mean that a refused road had tried to connect.
  EXPECT_EQ(
      KitOutput::Count(KitOutput::Get().warnings, "QorDivuVov: NFC Error during user connect: "),
      3u);
  EXPECT_EQ(KitOutput::All().find(password_), std::string::npos);
}

TEST_F(KitTransferTest, ARemoteDeleteNeedsTheHostAndTheServerSideServicesTheirLibraries) {
  // A remote path cannot be deleted locally, so this call has to contact the host, and fails with
  // the same warning as the transfers.
  EXPECT_EQ(QorDivuVov_Unlink(remote_, "[ds1] vm/disk.plax"), QOR_E_CANNOT_CONNECT_TO_HOST);
  EXPECT_TRUE(KitOutput::Warned("QorDivuVov: NFC Error during user connect: "));
  EXPECT_EQ(KitOutput::All().find(password_), std::string::npos);
  QorDivuVovConnectParams params{};
  params.vmSpec = const_cast<char *>("vmPath=/dc/vm/one");
  params.serverName = const_cast<char *>("esx.example");
  params.credType = QORDIVUVOV_CRED_NONE;
  // These calls take the connect parameters directly and need no open connection. Each gives a
  // definite error when the library it depends on cannot be had.
  EXPECT_EQ(QorDivuVov_PrepareForAccess(&params, "backup-7"), QOR_E_DISK_SUBSYSTEM_INIT_FAIL)
      << "without the management library";
  EXPECT_EQ(QorDivuVov_EndAccess(&params, "backup-7"), QOR_E_DISK_SUBSYSTEM_INIT_FAIL);
  uint32_t cleaned = 0;
  uint32_t remaining = 0;
  EXPECT_EQ(QorDivuVov_Cleanup(&params, &cleaned, &remaining), QOR_E_NOT_SUPPORTED)
      << "without a transport plugin";
}

}  // namespace
