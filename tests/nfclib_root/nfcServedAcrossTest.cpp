/*
 * A disk served to a peer whose files lie on two file systems: one extent on a small tmpfs mounted
 * inside the served tree (in a mount namespace of the test's own). The peer opens it and gets it
 * like any other disk, the space it is said to use is what both file systems hold of it, and the
 * server goes on serving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "divuVov.h"
#include "divuVovWrapper.h"
#include "flatImage.h"
#include "nfcDiskTestSupport.h"
#include "nfcFssrvr.h"
#include "nfcServerFixture.h"
#include "smallFileSystem.h"
#include "sparseDiskTestSupport.h"

namespace {

class NfcServedAcross : public NfcServerFixture {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    NfcServerFixture::SetUp();
  }
  void TearDown() override {
    if (!mounted_.empty()) {
      umount2(mounted_.c_str(), MNT_DETACH);
    }
    NfcServerFixture::TearDown();
  }

  /* A tmpfs mounted on the new directory path; false (with the reason logged) when it cannot be. */
  bool MountSmall(const std::string &path, uint64_t size = 1 << 20) {
    std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (mkdir(path.c_str(), 0700) != 0 ||
        mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ADD_FAILURE() << "cannot mount a tmpfs at " << path << ": " << strerror(errno);
      return false;
    }
    mounted_ = path;
    return true;
  }

  std::string mounted_;
};

TEST_F(NfcServedAcross, ADiskWithAnExtentOnAFileSystemMountedInTheTreeIsServed) {
  ASSERT_TRUE(MountSmall(root_ + "/mnt"));
  std::vector<uint8_t> data = MakeFlatImage(root_ + "/split-f001.plax", 24, 3);
  std::vector<uint8_t> far = MakeFlatImage(root_ + "/mnt/split-f002.plax", 40, 5);
  data.insert(data.end(), far.begin(), far.end());
  std::string disk = root_ + "/split.plax";
  std::ofstream(disk, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
         "RW 24 FLAT \"split-f001.plax\" 0\nRW 40 FLAT \"mnt/split-f002.plax\" 0\n\n"
         "# The Disk Data Base \n#DDB\n\n";
  StartServer();

  // Opened to read, and closed.
  NfcFssrvrOpenAccess access = {OPEN_RDONLY, 0};
  ASSERT_EQ(NfcFssrvrClientOpen(client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                                nullptr),
            NFC_SUCCESS);
  uint64_t subCode = 0;
  EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);

  // The same session gets it whole, told that it uses what both extents hold.
  NfcGetFilePayload get = {NFC_FILE_DISK, static_cast<uint32_t>(disk.size() + 1), 0};
  NfcMessage message;
  NfcEncodeGetFile(&message, &get);
  Send(message, disk.c_str(), disk.size() + 1);
  NfcMessage reply = Receive();
  ASSERT_EQ(NfcMessageGetType(&reply), PUT_FILE);
  NfcPutFilePayload put = {};
  NfcDecodePutFile(&reply, &put);
  EXPECT_EQ(put.fileSize, 64u * 512);
  EXPECT_EQ(put.diskUsage, 64u * 512);
  std::string back = dir_ / "back.plax";
  NfcFileHandle out = {};
  out.options.size = put.fileSize;
  ASSERT_EQ(NfcFile_Open(client_, back.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
  NfcFile_DestroyHandle(&out);

  // And serves on.
  ASSERT_EQ(NfcFssrvrClientOpen(client_, disk.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                                nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
  EXPECT_TRUE(NfcDiskContent(back, 64) == data);
}

TEST_F(NfcServedAcross, ASingleFileDiskCutPartWayAcrossLeavesItsSourceWhole) {
  // A peer renames a single-file disk onto the file system mounted in the tree, which has room
  // for it: the free-space check lets the clone start, and the copy is then cut by a file-size
  // limit at points inside the new file's header, its tables and its data. Each time the rename
  // fails, the source keeps every byte, and nothing of the copy is left on the other side.
  ASSERT_TRUE(MountSmall(root_ + "/mnt", 64 << 20));
  StartServer();
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved = {};
  sigaction(SIGXFSZ, &ignore, &saved);
  struct Case {
    const char *name;
    bool sparse;
    rlim_t cut;
  };
  const Case cases[] = {
      {"monolithicSparse in its header", true, 4 << 10},
      {"monolithicSparse in its tables", true, 14 << 10},
      {"monolithicSparse in its data", true, 200 << 10},
      {"monolithicSparse at its last grains", true, 520 << 10},
      {"monolithicFlat in its extent", false, 64 << 10},
      {"monolithicFlat at its end", false, 500 << 10},
  };
  constexpr size_t kSectors = 1024;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = root_ + "/cut.plax";
    if (c.sparse) {
      SparseTestDisk disk;
      disk.capacity = kSectors;
      ASSERT_EQ(CreateSparseTestDisk(source, disk), "");
    } else {
      ASSERT_TRUE(
          DivuVov_IsSuccess(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, kSectors)));
    }
    // No zero sector, so that every grain of a sparse copy is written.
    std::vector<uint8_t> data(kSectors * 512);
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<uint8_t>((i * 7 + i / 512) | 1);
    }
    DiskHandle *disk = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(source.c_str(), 0, nullptr, &disk)));
    EXPECT_TRUE(
        DivuVov_IsSuccess(Nfc_DivuVov_Write(disk, 0, kSectors, data.data(), nullptr, nullptr)));
    Nfc_DivuVov_Close(disk);
    std::vector<std::string> names = TestDirectoryNames(root_);
    std::vector<std::string> files;
    for (const std::string &name : names) {
      files.push_back(name == "mnt" ? "" : FileBytes(root_ + "/" + name));
    }

    struct rlimit unlimited = {};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    struct rlimit cut = {c.cut, unlimited.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    std::vector<uint16_t> failed;
    NfcFileOpStatusPayload status =
        FileOp(NFC_FILE_RENAME, {source, root_ + "/mnt/cut.plax"}, 0, &failed);
    setrlimit(RLIMIT_FSIZE, &unlimited);

    EXPECT_EQ(status.succeeded, 0);
    ASSERT_EQ(TestDirectoryNames(root_), names);
    for (size_t i = 0; i < names.size(); i++) {
      EXPECT_TRUE(names[i] == "mnt" || FileBytes(root_ + "/" + names[i]) == files[i]) << names[i];
    }
    EXPECT_TRUE(NfcWholeDiskContent(source) == data);
    EXPECT_EQ(TestDirectoryNames(root_ + "/mnt"), std::vector<std::string>{});
    // Each case starts from an empty other side, whatever the one before left there.
    for (const std::string &name : TestDirectoryNames(root_ + "/mnt")) {
      std::filesystem::remove(root_ + "/mnt/" + name);
    }
    for (const std::string &name : names) {
      if (name != "mnt") {
        std::filesystem::remove(root_ + "/" + name);
      }
    }
  }
  sigaction(SIGXFSZ, &saved, nullptr);
}

TEST_F(NfcServedAcross, AStreamOptimizedDiskRenamedAcrossKeepsItsKindAndEveryByte) {
  // On one file system a rename keeps a disk's kind; onto the other file system of the tree the
  // disk is cloned, and the clone is of the same single-file compressed kind, not a split one.
  ASSERT_TRUE(MountSmall(root_ + "/mnt", 64 << 20));
  StartServer();
  constexpr size_t kSectors = 4096;
  // The compressed disk is made as a clone of a sparse one holding data, runs of zeros between.
  std::string sparse = root_ + "/sparse.plax";
  SparseTestDisk made;
  made.capacity = kSectors;
  ASSERT_EQ(CreateSparseTestDisk(sparse, made), "");
  std::vector<uint8_t> data(kSectors * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = (i / (64 << 10)) % 3 == 0 ? 0 : static_cast<uint8_t>(i * 5 + i / 512 + 1);
  }
  std::string source = root_ + "/stream.plax";
  DiskHandle *disk = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(sparse.c_str(), 0, nullptr, &disk)));
  EXPECT_TRUE(
      DivuVov_IsSuccess(Nfc_DivuVov_Write(disk, 0, kSectors, data.data(), nullptr, nullptr)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVovWrap_CloneStreamOptimized(disk, 3, nullptr, source.c_str(),
                                                                 kSectors, 128, nullptr, nullptr)));
  Nfc_DivuVov_Close(disk);
  std::filesystem::remove(sparse);
  ASSERT_NE(FileBytes(source).find("createType=\"streamOptimized\""), std::string::npos);

  std::string dest = root_ + "/mnt/stream.plax";
  std::vector<uint16_t> failed;
  EXPECT_EQ(FileOp(NFC_FILE_RENAME, {source, dest}, 0, &failed).succeeded, 1);
  EXPECT_EQ(TestDirectoryNames(root_ + "/mnt"), std::vector<std::string>{"stream.plax"});
  EXPECT_NE(FileBytes(dest).find("createType=\"streamOptimized\""), std::string::npos);
  EXPECT_TRUE(NfcWholeDiskContent(dest) == data);
  EXPECT_FALSE(std::filesystem::exists(source));
}

}  // namespace
