/*
 * Clones across the network through the kit, end to end in one process: the kit logs in to the
 * authorization-service double with a user name and password, which hands the connection to this
 * system's own NFC server serving a scratch directory. Uploads and downloads land whole, an
 * existing destination is replaced only with overwrite, a host without room answers "disk full"
 * before anything moves, and a remote delete removes the disk with its files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diskCreateTestSupport.h"
#include "flatImage.h"
#include "kitRemoteFixture.h"
#include "nfcDiskTestSupport.h"

namespace {

// At 512 bytes a sector this is 1 MiB.
constexpr size_t kSectors = 2048;
constexpr int kConnections = 16;

/* The createType line of a disk's descriptor. */
std::string CreateType(const std::string &descriptor) {
  std::ifstream in(descriptor, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("createType=\"");
  if (at == std::string::npos) {
    return "<none>";
  }
  // Twelve is the length of createType=" with its opening quote, so createType="zelt" yields zelt.
  at += 12;
  return text.substr(at, text.find('"', at) - at);
}

// The clone passes its data pointer back to Report, so it must point to a Percents. Returning true
// lets the transfer go on.
struct Percents {
  std::vector<int> seen;
  static bool Report(void *data, int percent) {
    static_cast<Percents *>(data)->seen.push_back(percent);
    return true;
  }
};

// Two connections stay open for the whole case, one local and one to the host. The direction of a
// clone follows from which of them is given for the destination. The host serves root_, while
// localDir_ lies outside it.
class KitNfcCopyTest : public KitRemoteFixture {
 protected:
  void SetUp() override {
    // This is set ahead of the base set-up, so that the value is in place for whatever the base
    // starts.
    connections_ = kConnections;
    KitRemoteFixture::SetUp();
    localDir_ = std::filesystem::canonical(local_.path()).string();
    ASSERT_EQ(QorDivuVov_Connect(nullptr, &localConnection_), QOR_OK);
    remoteConnection_ = Connect(password_);
    ASSERT_NE(remoteConnection_, nullptr);
  }

  void TearDown() override {
    // A failed assertion in the set-up skips the case but still runs this tear-down, so either
    // connection may be null here.
    if (remoteConnection_ != nullptr) {
      QorDivuVov_Disconnect(remoteConnection_);
    }
    if (localConnection_ != nullptr) {
      QorDivuVov_Disconnect(localConnection_);
    }
    KitRemoteFixture::TearDown();
    // The search comes last, so that lines written during the disconnects and the base tear-down
    // are covered too: the password may appear in none of them.
    EXPECT_EQ(KitOutput::All().find(password_), std::string::npos) << KitOutput::All();
  }

  // The password is taken by non-const reference, so a caller needs a named string and cannot pass
  // a literal.
  QorDivuVovConnection *Connect(std::string &password) {
    return KitRemoteFixture::Connect(user_, password);
  }

  static QorDivuVovCreateParams Params(uint32_t diskType) {
    // The braces zero the fields that are not set below. The adapter and version set here are what
    // the upload case looks for in the finished descriptor.
    QorDivuVovCreateParams params{};
    params.diskType = diskType;
    params.adapterType = QORDIVUVOV_ADAPTER_SCSI_LSILOGIC;
    params.hwVersion = 14;
    params.capacity = kSectors;
    return params;
  }

  QorError Upload(const std::string &source, const std::string &dest, bool overwrite,
                  Percents *percents = nullptr) {
    QorDivuVovCreateParams params = Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE);
    // Report writes through its data pointer, so a caller that does not want the percentages still
    // needs a collector, and unused_ is it.
    return QorDivuVov_Clone(remoteConnection_, dest.c_str(), localConnection_, source.c_str(),
                            &params, Percents::Report, percents != nullptr ? percents : &unused_,
                            overwrite);
  }
  QorError Download(const std::string &source, const std::string &dest, bool overwrite,
                    uint32_t diskType = QORDIVUVOV_DISK_MONOLITHIC_SPARSE) {
    QorDivuVovCreateParams params = Params(diskType);
    // The same call as an upload with the two connections swapped; the destination always comes
    // first.
    return QorDivuVov_Clone(localConnection_, dest.c_str(), remoteConnection_, source.c_str(),
                            &params, Percents::Report, &unused_, overwrite);
  }

  TempDir local_;
  std::string localDir_;
  std::string user_ = "alice";
  std::string password_ = "secret";
  QorDivuVovConnection *localConnection_ = nullptr;
  QorDivuVovConnection *remoteConnection_ = nullptr;
  Percents unused_;
};

TEST_F(KitNfcCopyTest, AnUploadLandsWholeWithTheAskedAdapterAndVersion) {
  std::string source = localDir_ + "/source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 4).empty());
  // The content is read before the transfer, so the comparison does not depend on the source
  // afterwards.
  std::vector<uint8_t> expected = NfcDiskContent(source, kSectors);
  std::string dest = root_ + "/uploaded.plax";
  Percents percents;
  ASSERT_EQ(Upload(source, dest, false, &percents), QOR_OK) << KitOutput::All();
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == expected);
  EXPECT_EQ(percents.seen.back(), 100);
  // The host makes the disk of the cluster file system's family the transfer asks for.
  EXPECT_EQ(CreateType(dest), "zelt");
  EXPECT_EQ(NfcDiskEntry(dest, "adapterType"), "lsilogic");
  EXPECT_EQ(NfcDiskEntry(dest, "virtualHWVersion"), "14");

  std::string other = localDir_ + "/other.plax";
  ASSERT_FALSE(MakeFlatDisk(other, kSectors, 9).empty());
  // Without overwrite the existing disk must be refused and also keep its old content, which the
  // next line checks.
  EXPECT_EQ(Upload(other, dest, false), QOR_E_FILE_ALREADY_EXISTS);
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == expected);
  ASSERT_EQ(Upload(other, dest, true), QOR_OK);
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == NfcDiskContent(other, kSectors));
}

TEST_F(KitNfcCopyTest, ADownloadLandsWholeInTheAskedType) {
  std::string source = root_ + "/remote.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 5).empty());
  std::vector<uint8_t> expected = NfcDiskContent(source, kSectors);
  std::string dest = localDir_ + "/downloaded.plax";
  ASSERT_EQ(Download(source, dest, false), QOR_OK) << KitOutput::All();
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == expected);
  EXPECT_EQ(CreateType(dest), "monolithicSparse");

  std::string other = root_ + "/other.plax";
  ASSERT_FALSE(MakeFlatDisk(other, kSectors, 8).empty());
  EXPECT_EQ(Download(other, dest, false), QOR_E_FILE_ALREADY_EXISTS);
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == expected);
  // The overwrite asks for another type than the disk it replaces, so the new descriptor shows
  // that the old file was not merely refilled.
  ASSERT_EQ(Download(other, dest, true, QORDIVUVOV_DISK_MONOLITHIC_FLAT), QOR_OK);
  EXPECT_TRUE(NfcDiskContent(dest, kSectors) == NfcDiskContent(other, kSectors));
  EXPECT_EQ(CreateType(dest), "monolithicFlat");
}

TEST_F(KitNfcCopyTest, AnUploadLargerThanTheHostsFreeSpaceIsRefusedBeforeItMoves) {
  struct statvfs fs {};
  ASSERT_EQ(statvfs(root_.c_str(), &fs), 0);
  // Free bytes shifted right by 9 are sectors, and 2^21 more add 1 GiB, so that space freed
  // meanwhile does not make the disk fit. With 10 GiB free that is 20971520 + 2097152 = 23068672
  // sectors.
  uint64_t sectors = (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >> 9) + (1u << 21);
  // A flat disk of that capacity whose extent holds no data: a sparse file.
  std::string source = localDir_ + "/huge.plax";
  // A one-sector disk is made first, then its extent is stretched and its descriptor rewritten to
  // match, so nothing of that size is ever written.
  ASSERT_FALSE(MakeFlatDisk(source, 1, 3).empty());
  int fd = open(FlatDiskExtentPath(source).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Growing the file this way allocates no data, but the size may exceed what the file system
  // allows; that says nothing about the kit, so the case is skipped.
  if (ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system cannot hold a sparse file that large";
  }
  close(fd);
  std::ifstream in(source);
  std::string descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  size_t at = descriptor.find("RW 1 FLAT");
  ASSERT_NE(at, std::string::npos);
  // The nine characters of "RW 1 FLAT" give way to the new length, for example "RW 23068672 FLAT".
  descriptor.replace(at, 9, "RW " + std::to_string(sectors) + " FLAT");
  std::ofstream(source, std::ios::binary | std::ios::trunc) << descriptor;

  std::string dest = root_ + "/huge.plax";
  EXPECT_EQ(Upload(source, dest, false), QOR_E_DISK_FULL);
  // Not even a descriptor may be left on the host: the refusal comes before the destination is
  // created.
  EXPECT_TRUE(TestDirectoryNames(root_).empty());
}

TEST_F(KitNfcCopyTest, ARemoteDeleteRemovesTheDiskWithItsFiles) {
  std::string disk = root_ + "/gone.plax";
  ASSERT_FALSE(MakeFlatDisk(disk, 64, 2).empty());
  EXPECT_EQ(QorDivuVov_Unlink(remoteConnection_, disk.c_str()), QOR_OK) << KitOutput::All();
  EXPECT_TRUE(TestDirectoryNames(root_).empty());
  // The second delete reaches the host and gets the plain "not found" code, without the connection
  // error that a failed transfer carries.
  EXPECT_EQ(QorDivuVov_Unlink(remoteConnection_, disk.c_str()), QOR_E_FILE_NOT_FOUND);
}

TEST_F(KitNfcCopyTest, FailedTransfersLeaveNothingBehind) {
  std::string source = localDir_ + "/source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 4).empty());
  std::string wrong = "not-the-password";
  // Connecting with a wrong password still yields a connection. The login is made only when the
  // connection is used, so the refusal shows up in the calls below.
  QorDivuVovConnection *refused = Connect(wrong);
  ASSERT_NE(refused, nullptr);
  std::string outside = localDir_ + "/sneaked.plax";
  struct Case {
    const char *what;
    // Each call is wrapped so that it runs inside the loop, after the directory listing is taken
    // and under its own trace.
    std::function<QorError()> call;
    QorError expected;
  };
  QorDivuVovCreateParams params = Params(QORDIVUVOV_DISK_MONOLITHIC_SPARSE);
  // A failed transfer carries two codes: the NFC reason in the upper 32 bits and the general
  // connection error in the lower ones. A refused login has only the lower one. Going outside the
  // served directory reads as no permission on a download but as a network error on an upload.
  const Case cases[] = {
      {"download of a disk the host does not have",
       [&] { return Download(root_ + "/missing.plax", localDir_ + "/copy.plax", false); },
       (QorError{NFC_FILE_MISSING} << 32) | QOR_E_CANNOT_CONNECT_TO_HOST},
      {"download of a disk outside what the host serves",
       [&] { return Download(source, localDir_ + "/copy.plax", false); },
       (QorError{NFC_NO_PERMISSION} << 32) | QOR_E_CANNOT_CONNECT_TO_HOST},
      {"upload outside what the host serves", [&] { return Upload(source, outside, false); },
       (QorError{NFC_NETWORK_ERROR} << 32) | QOR_E_CANNOT_CONNECT_TO_HOST},
      {"upload of a source that is no disk",
       [&] { return Upload(localDir_ + "/none.plax", root_ + "/new.plax", false); },
       (QorError{NFC_FILE_MISSING} << 32) | QOR_E_CANNOT_CONNECT_TO_HOST},
      {"upload with a wrong password",
       [&] {
         return QorDivuVov_Clone(refused, (root_ + "/new.plax").c_str(), localConnection_,
                                 source.c_str(), &params, nullptr, nullptr, false);
       },
       QOR_E_CANNOT_CONNECT_TO_HOST},
      {"download with a wrong password",
       [&] {
         // The remote disk named here does not exist, yet the login fails first, so the answer is
         // the connection error and not a missing file.
         return QorDivuVov_Clone(localConnection_, (localDir_ + "/copy.plax").c_str(), refused,
                                 (root_ + "/x.plax").c_str(), &params, nullptr, nullptr, false);
       },
       QOR_E_CANNOT_CONNECT_TO_HOST},
      {"delete with a wrong password",
       [&] { return QorDivuVov_Unlink(refused, (root_ + "/x.plax").c_str()); },
       QOR_E_CANNOT_CONNECT_TO_HOST},
  };
  // The local directory already holds the source disk, so it is compared with this listing,
  // whereas the host's directory must be empty.
  std::vector<std::string> localBefore = TestDirectoryNames(localDir_);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected) << KitOutput::All();
    EXPECT_TRUE(TestDirectoryNames(root_).empty());
    EXPECT_EQ(TestDirectoryNames(localDir_), localBefore);
  }
  EXPECT_TRUE(KitOutput::Warned("QorDivuVov: NFC Error during user connect: "));
  // The tear-down searches only for the right password, so the wrong one is looked for here.
  EXPECT_EQ(KitOutput::All().find(wrong), std::string::npos);
  QorDivuVov_Disconnect(refused);
}

}  // namespace
