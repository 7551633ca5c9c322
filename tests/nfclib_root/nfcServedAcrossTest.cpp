/*
 * A disk served to a peer whose files lie on two file systems: one extent on a small tmpfs mounted
 * inside the served tree (in a mount namespace of the test's own). The peer opens it and gets it
 * like any other disk, the space it is said to use is what both file systems hold of it, and the
 * server goes on serving.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "divuVov.h"
#include "flatImage.h"
#include "nfcDiskTestSupport.h"
#include "nfcFssrvr.h"
#include "nfcServerFixture.h"
#include "smallFileSystem.h"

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
  bool MountSmall(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 ||
        mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1048576,mode=0700") !=
            0) {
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

}  // namespace
