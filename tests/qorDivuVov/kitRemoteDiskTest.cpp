/*
 * A remote disk opened through the kit, end to end in one process: the stub management library
 * issues a ticket, the kit builds the password path, the NBD client logs in to the
 * authorization-service double, which hands the connection to this system's own NFC server
 * serving a local disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "flatImage.h"
#include "kitRemoteFixture.h"
#include "nfcSession.h"

namespace {

constexpr size_t kSectors = 2048;

class KitRemoteDiskTest : public KitRemoteFixture {
 protected:
  void SetUp() override {
    KitRemoteFixture::SetUp();
    diskPath_ = root_ + "/flat.plax";
    expected_ = MakeFlatDisk(diskPath_, kSectors, 4);
    ASSERT_FALSE(expected_.empty());
  }

  std::string diskPath_;
  std::vector<uint8_t> expected_;
};

TEST_F(KitRemoteDiskTest, ReadsAndWritesTheServersDisk) {
  std::string user = "alice";
  std::string password = "secret";
  QorDivuVovConnection *connection = Connect(user, password);
  ASSERT_NE(connection, nullptr);
  QorDivuVovHandle *handle = nullptr;
  ASSERT_EQ(QorDivuVov_Open(connection, diskPath_.c_str(), 0, &handle), QOR_OK) << KitOutput::All();
  QorDivuVovInfo *info = nullptr;
  ASSERT_EQ(QorDivuVov_GetInfo(handle, &info), QOR_OK);
  EXPECT_EQ(info->capacity, kSectors);
  QorDivuVov_FreeInfo(info);

  std::vector<uint8_t> back(kSectors * 512);
  ASSERT_EQ(QorDivuVov_Read(handle, 0, kSectors, back.data()), QOR_OK);
  EXPECT_EQ(back, expected_);
  std::vector<uint8_t> data(8 * 512, 0x6D);
  ASSERT_EQ(QorDivuVov_Write(handle, 64, 8, data.data()), QOR_OK);
  EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  service_.reset();
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(diskPath_), 64 * 512, data.size()), data);
  EXPECT_EQ(KitOutput::All().find("secret"), std::string::npos) << KitOutput::All();
}

}  // namespace
