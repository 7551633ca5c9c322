/*
 * Renames of the NFC library's local file operations onto another file system (a small tmpfs
 * mounted in a mount namespace of the test's own): files and trees fall back to copy and delete,
 * disks are cloned; the source goes only once the copy is whole, and a copy that does not fit
 * leaves the source as it was and nothing under the new name.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileTree.h"
#include "flatImage.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcSessionPair.h"
#include "smallFileSystem.h"

namespace {

// Each test mounts a small tmpfs, writes a file, tree or disk in a temporary directory, and calls
// Nfc_LocalRename from one to the other. It then checks both sides, since the source must be gone
// after success and unchanged after failure. The fixture sets up the library and a session pair
// first, and the tests pass only the first session to the renames. At 512 bytes a sector, 4096
// sectors hold 2 MiB, which fits the 16 MiB mounts but not the 1 MiB ones.
constexpr size_t kSectors = 4096;

class NfcLocalAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    // GTEST_SKIP returns from SetUp at once, so the library is not started when no private mount
    // namespace can be had.
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    // With SIGPIPE ignored, a write to a socket or pipe whose other end is closed fails with EPIPE
    // instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Nfc_Init(4, -1, -1, -1, -1, -1, -1, 0, nullptr, true));
    initialised_ = true;
    MakeNfcSessionPair(&session_, &peer_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so the flag keeps it from closing a
    // library that never started. Both sessions are freed before the library exits.
    if (initialised_) {
      Nfc_FreeSession(session_);
      Nfc_FreeSession(peer_);
      Nfc_DivuVov_Exit();
    }
  }

  static std::vector<uint8_t> Content(const std::string &path) {
    return NfcDiskContent(path, kSectors);
  }

  bool initialised_ = false;
  TempDir dir_;
  NfcSession *session_ = nullptr;
  NfcSession *peer_ = nullptr;
};

struct Heard {
  std::vector<uint32_t> percents;
  // Being static, it can serve as a plain function pointer; the instance comes back through data,
  // which is the last field of the callbacks.
  static bool Listen(void *data, uint32_t percent) {
    static_cast<Heard *>(data)->percents.push_back(percent);
    return true;
  }
};

}  // namespace

TEST_F(NfcLocalAcross, FilesAndTreesFallBackToCopyAndDelete) {
  SmallFileSystem other(8 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  std::string data(1500000, 'f');
  WriteTreeFile(dir_ / "file", data);
  Heard heard;
  NfcFileCallbacks callbacks = {nullptr, nullptr, Heard::Listen, &heard};
  ASSERT_EQ(Nfc_LocalRename(session_, (dir_ / "file").c_str(), (other / "file").c_str(),
                            NFC_FILE_RAW, 0, &callbacks),
            NFC_SUCCESS);
  EXPECT_EQ(ReadTreeFile(other / "file"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "file"));
  // This has to be an ASSERT, because back() on an empty vector below is undefined. The sorted
  // check allows a percentage to be reported twice but never a step back.
  ASSERT_FALSE(heard.percents.empty());
  EXPECT_TRUE(std::is_sorted(heard.percents.begin(), heard.percents.end()));
  EXPECT_EQ(heard.percents.back(), 100u);

  MakeSampleTree(dir_ / "tree");
  // The snapshot is taken before the rename, as the source tree is gone afterwards.
  auto tree = TreeSnapshot(dir_ / "tree");
  ASSERT_EQ(Nfc_LocalRename(session_, (dir_ / "tree").c_str(), (other / "tree").c_str(),
                            NFC_FILE_RAW, 0, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(TreeSnapshot(other / "tree"), tree);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tree"));
}

TEST_F(NfcLocalAcross, AFileThatDoesNotFitStaysWhereItWas) {
  SmallFileSystem other(1 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  std::string data(3 << 20, 'g');
  WriteTreeFile(dir_ / "file", data);
  WriteTreeFile(other / "file", "old content");
  // The destination name is already taken here, by a file that must survive the failed 3 MiB copy.
  // Comparing the whole snapshot also shows that no partial copy remains under another name.
  EXPECT_NE(Nfc_LocalRename(session_, (dir_ / "file").c_str(), (other / "file").c_str(),
                            NFC_FILE_RAW, 1, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(ReadTreeFile(dir_ / "file"), data);
  EXPECT_EQ(TreeSnapshot(other.path()),
            (std::map<std::string, std::string>{{"file", "old content"}}));
}

TEST_F(NfcLocalAcross, ADiskIsClonedAcrossAndItsSourceRemovedAfterwards) {
  SmallFileSystem other(16 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  ExpectDiskRenameOverAnother(session_, dir_ / "disk.plax", other / "disk.plax", kSectors);
  EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
  for (const std::string &name : TestDirectoryNames(other.path())) {
    EXPECT_EQ(name.find("nfcpart"), std::string::npos) << name;
  }
}

TEST_F(NfcLocalAcross, ADiskRenamedAcrossKeepsItsKind) {
  // Cloned onto the other file system, a disk arrives as the kind it was: a single-file flat or
  // sparse disk stays one extent of that kind, a split one stays split; every byte comes along.
  SmallFileSystem other(16 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  struct Case {
    const char *name;
    uint32_t createType;
    const char *word;
    // The extent lines expected in the descriptor, in order and without their newlines.
    std::vector<std::string> extents;
  };
  const Case cases[] = {
      {"monolithicFlat",
       DIVUVOV_CREATETYPE_MONOLITHIC_FLAT,
       "monolithicFlat",
       {"RW 4096 FLAT \"kind-flat.plax\" 0"}},
      {"twoGbMaxExtentFlat",
       DIVUVOV_CREATETYPE_TWOGB_FLAT,
       "twoGbMaxExtentFlat",
       {"RW 4096 FLAT \"kind-f001.plax\" 0"}},
      {"monolithicSparse",
       DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE,
       "monolithicSparse",
       {"RW 4096 SPARSE \"kind.plax\""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = dir_ / "kind.plax";
    std::string dest = other / "kind.plax";
    ASSERT_TRUE(DivuVov_IsSuccess(TestCreateDisk(source, c.createType, kSectors)));
    std::vector<uint8_t> data(kSectors * 512);
    for (size_t i = 0; i < data.size(); i++) {
      // The i / 512 term tells sectors apart: 512 * 7 is a multiple of 256, so without it all
      // sectors would be alike. Sector 1 starts at i = 512, giving 3584 + 1, stored as 1.
      data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    DiskHandle *disk = nullptr;
    ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(source.c_str(), 0, nullptr, &disk)));
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Write(disk, 0, kSectors, data.data(), nullptr, nullptr)));
    DivuVov_Close(disk);
    ASSERT_EQ(Nfc_LocalRename(session_, source.c_str(), dest.c_str(), NFC_FILE_DISK, 0, nullptr),
              NFC_SUCCESS);
    EXPECT_TRUE(TestDirectoryNames(dir_.path()).empty());
    // For the monolithic sparse disk this reads the whole extent, as the descriptor is embedded in
    // it; the text searches work despite the binary data around it.
    std::string descriptor = ReadTreeFile(dest);
    EXPECT_NE(descriptor.find(std::string("createType=\"") + c.word + "\""), std::string::npos)
        << descriptor;
    std::vector<std::string> extentLines;
    // Each match sits on the newline before an extent line. With that at 100 and the next newline
    // at 132, the line is the 132 - 100 - 1 = 31 characters from 101. Searching on from at + 1
    // lets the closing newline start the next match.
    for (size_t at = descriptor.find("\nRW "); at != std::string::npos;
         at = descriptor.find("\nRW ", at + 1)) {
      extentLines.push_back(descriptor.substr(at + 1, descriptor.find('\n', at + 1) - at - 1));
    }
    EXPECT_EQ(extentLines, c.extents) << descriptor;
    EXPECT_TRUE(Content(dest) == data);
    // Every case uses the same destination name, so the folder is emptied for the next one.
    for (const std::string &name : TestDirectoryNames(other.path())) {
      std::filesystem::remove(other / name);
    }
  }
}

TEST_F(NfcLocalAcross, ADiskThatDoesNotFitStaysWhereItWas) {
  SmallFileSystem other(1 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  std::string source = dir_ / "disk.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7).empty());
  std::vector<uint8_t> data = Content(source);
  EXPECT_NE(Nfc_LocalRename(session_, source.c_str(), (other / "disk.plax").c_str(), NFC_FILE_DISK,
                            0, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Content(source), data);
  EXPECT_TRUE(TestDirectoryNames(other.path()).empty());
}

TEST_F(NfcLocalAcross, ASingleFileSparseDiskThatDoesNotFitStaysWhereItWas) {
  // Its clone, of its own kind, runs out of room part-way: the source still opens with every
  // byte it had, and nothing is left on the other file system.
  SmallFileSystem other(1 << 20);
  if (!other.mounted()) {
    GTEST_SKIP() << other.reason();
  }
  std::string source = dir_ / "sparse.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  std::vector<uint8_t> data(kSectors * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 13 + i / 512);
  }
  DiskHandle *disk = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(source.c_str(), 0, nullptr, &disk)));
  // Every sector is written because a sparse extent grows only with its data; an unwritten disk
  // could fit in 1 MiB.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Write(disk, 0, kSectors, data.data(), nullptr, nullptr)));
  DivuVov_Close(disk);
  // Taken after the close, so the raw file can be compared byte for byte, apart from the content
  // read through the disk library.
  std::string before = ReadTreeFile(source);
  EXPECT_NE(Nfc_LocalRename(session_, source.c_str(), (other / "sparse.plax").c_str(),
                            NFC_FILE_DISK, 0, nullptr),
            NFC_SUCCESS);
  EXPECT_TRUE(ReadTreeFile(source) == before);
  EXPECT_TRUE(Content(source) == data);
  // The exact list also rules out a leftover file beside the source.
  EXPECT_EQ(TestDirectoryNames(dir_.path()), (std::vector<std::string>{"sparse.plax"}));
  EXPECT_TRUE(TestDirectoryNames(other.path()).empty());
}
