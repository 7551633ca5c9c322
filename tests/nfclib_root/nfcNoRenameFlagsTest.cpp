/*
 * A put dropped on a file system that takes no rename flags (as some FUSE file systems, network and
 * shared-folder file systems): a FUSE file system of the test's own, passing every request through
 * to a folder outside the served tree but answering EINVAL to a rename with flags, mounted in the
 * tree in a mount namespace of the test's own. The clean-up removes what the put made there,
 * nothing of it is left, and nothing else is removed: a file another put left at one of its names
 * stays.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flatImage.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"
#include "passThroughMount.h"
#include "smallFileSystem.h"

namespace {

/* The names in a directory, sorted. */
std::vector<std::string> Names(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class NfcNoRenameFlagsTest : public NfcServerFixture {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: no FUSE file system can be mounted here";
    }
    NfcServerFixture::SetUp();
    backing_ = dir_ / "backing";
    std::filesystem::create_directory(backing_);
    std::filesystem::create_directory(root_ + "/tree");
    root_ += "/tree";
    folder_ = root_ + "/fs";
    std::filesystem::create_directory(folder_);
    mount_ = std::make_unique<PassThroughMount>(backing_, folder_, true);
    ASSERT_TRUE(mount_->mounted()) << "the FUSE file system could not be mounted";
    source_ = dir_ / "source.plax";
    ASSERT_FALSE(MakeFlatDisk(source_, 2048, 6).empty());
  }
  void TearDown() override {
    if (IsSkipped()) {
      return;
    }
    NfcServerFixture::TearDown();
    mount_.reset();
  }

  /* A disk put to dest of which the first blocks arrive and no more; answered once the server has
   * made the disk and taken both blocks. */
  void StartDiskPut(const std::string &dest) {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = NFC_DISK_CREATE_MONOLITHIC;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = in.options.size;
    put.diskUsage = in.options.spaceUsed;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    Send(message, dest.c_str(), dest.size() + 1);
    std::vector<uint8_t> block(NFC_FILE_STREAM_BLOCK);
    for (int i = 0; i < 2; i++) {
      ssize_t length = in.ops->read(in.backend, block.data(), block.size());
      ASSERT_GT(length, 0);
      ASSERT_EQ(NfcFile_SendMessage(client_, block.data(), static_cast<uint32_t>(length)),
                NFC_SUCCESS);
    }
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    // An error report too long to keep is answered in turn.
    std::string text(1500, 'e');
    NfcErrorPayload error = {NFC_ERROR_FAMILY_NFC, NFC_FILE_ERROR,
                             static_cast<uint32_t>(text.size())};
    NfcEncodeError(&message, &error);
    Send(message, text.data(), text.size());
    ASSERT_EQ(ErrorCode(Receive()), NFC_INVALID_ARGUMENT);
  }

  std::string backing_;
  std::string folder_;
  std::string source_;
  std::unique_ptr<PassThroughMount> mount_;
};

TEST_F(NfcNoRenameFlagsTest, TheFileSystemRefusesRenameFlags) {
  std::ofstream(folder_ + "/a") << "a";
  EXPECT_NE(renameat2(AT_FDCWD, (folder_ + "/a").c_str(), AT_FDCWD, (folder_ + "/b").c_str(),
                      RENAME_NOREPLACE),
            0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rename((folder_ + "/a").c_str(), (folder_ + "/b").c_str()), 0);
}

/* A new disk's put dropped once the disk was made and took its first blocks: nothing of it is left
 * and another file of the folder stays; and with its descriptor replaced by another's file before
 * the drop, that file stays at its name too (the clean-up cannot tell it for the put's own). */
TEST_F(NfcNoRenameFlagsTest, ADroppedPutLeavesNothingOfItAndRemovesNothingElse) {
  struct Case {
    const char *name;
    bool replaced; /* the descriptor replaced by another's file once made */
  };
  const Case cases[] = {{"dropped", false}, {"its descriptor replaced by another's", true}};
  static const std::string kOthers = "another's file, not the put's";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &name : Names(backing_)) {
      std::filesystem::remove_all(backing_ + "/" + name);
    }
    std::ofstream(backing_ + "/keep.bin") << "kept";
    NewPair();
    StartServer();
    StartDiskPut(folder_ + "/new.plax");
    EXPECT_NE(Names(backing_), std::vector<std::string>{"keep.bin"}) << "the put made nothing";
    if (c.replaced) {
      std::ofstream(folder_ + "/theirs", std::ios::binary) << kOthers;
      ASSERT_EQ(rename((folder_ + "/theirs").c_str(), (folder_ + "/new.plax").c_str()), 0);
    }
    // The peer goes: the put is dropped.
    Nfc_FreeSession(client_);
    client_ = nullptr;
    serverThread_.join();
    std::vector<std::string> expected = {"keep.bin"};
    if (c.replaced) {
      expected.push_back("new.plax");
      EXPECT_EQ(FileBytes(backing_ + "/new.plax"), kOthers);
    }
    EXPECT_EQ(Names(backing_), expected);
    EXPECT_EQ(FileBytes(backing_ + "/keep.bin"), "kept");
  }
}

}  // namespace
