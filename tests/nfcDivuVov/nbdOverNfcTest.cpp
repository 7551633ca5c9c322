/*
 * NBD over NFC: the NBD client reaches a local disk through the authorization-service double,
 * which hands the connection to this system's own NFC server loop.
 */
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "nbdClient.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "tlsTestFixture.h"

namespace {

constexpr size_t kSectors = 2048;

class NbdOverNfcTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    root_ = std::filesystem::canonical(dir_.path()).string();
    diskPath_ = root_ + "/flat.plax";
    expected_ = MakeFlatDisk(diskPath_, kSectors, 9, "ddb.uuid = \"01 02\"\n");
    ASSERT_FALSE(expected_.empty());
    AuthdDouble::Options options;
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &root_);
    };
    service_ = std::make_unique<AuthdDouble>(certificates, options);
  }

  void TearDown() override {
    service_.reset();
    gNfcTimeouts = savedTimeouts_;
    Nfc_DivuVov_Exit();
    TlsTest::TearDown();
  }

  std::string Connection(const char *credentials = "?alice/secret") {
    return "ha-nfc://" + diskPath_ + "@127.0.0.1:" + std::to_string(service_->port()) + credentials;
  }

  TempDir dir_;
  std::string root_;
  std::string diskPath_;
  std::vector<uint8_t> expected_;
  std::unique_ptr<AuthdDouble> service_;
  NfcTimeouts savedTimeouts_;
};

TEST_F(NbdOverNfcTest, ReadsWritesAndDiskDatabaseReachTheServersDisk) {
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  ASSERT_EQ(NBD_ClientOpen(Connection().c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS)
      << AllLogged();
  EXPECT_EQ(info.sizeBytes, kSectors * 512);
  EXPECT_EQ(info.sectorSize, 512u);
  EXPECT_EQ(info.capacity, kSectors);

  /* Two vectors gathered into one request, scattered back. */
  std::vector<uint8_t> a(1024), b(3072);
  struct iovec entries[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  ASSERT_EQ(NBDReadWrapper(context, 20, 2, entries, &error), NBD_ERR_SUCCESS);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), expected_.begin() + 20 * 512));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), expected_.begin() + 22 * 512));

  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  struct iovec out = {data.data(), data.size()};
  ASSERT_EQ(NBDWriteWrapper(context, 100, 1, &out, &error), NBD_ERR_SUCCESS);

  char *value = nullptr;
  EXPECT_EQ(NBD_ClientDDBGet(context, "uuid", &value), NBD_ERR_SUCCESS);
  EXPECT_STREQ(value, "01 02");
  free(value);
  EXPECT_EQ(NBD_ClientDDBSet(context, "toolsVersion", "42"), NBD_ERR_SUCCESS);
  char **keys = nullptr;
  EXPECT_EQ(NBD_ClientDDBEnum(context, &keys), NBD_ERR_SUCCESS);
  ASSERT_NE(keys, nullptr);
  bool found = false;
  for (char **key = keys; *key != nullptr; key++) {
    found = found || strcmp(*key, "toolsVersion") == 0;
    free(*key);
  }
  free(keys);
  EXPECT_TRUE(found);

  /* Past the end: the server's disk-library error comes back with code 19. */
  std::vector<uint8_t> past(512);
  struct iovec beyond = {past.data(), past.size()};
  error = 0;
  EXPECT_EQ(NBDReadWrapper(context, kSectors, 1, &beyond, &error), NBD_ERR_DIVUVOV);
  EXPECT_NE(error, 0u);

  EXPECT_EQ(NBD_ClientClose(context, &error), NBD_ERR_SUCCESS);
  service_.reset();
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(diskPath_), 100 * 512, data.size()), data);
  EXPECT_FALSE(Logged("secret"));
}

TEST_F(NbdOverNfcTest, AWrongPasswordIsAConnectFailure) {
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  EXPECT_EQ(NBD_ClientOpen(Connection("?alice/nope").c_str(), 0, 0, &context, &info, &error),
            NBD_ERR_NETWORK_CONNECT);
  EXPECT_EQ(context, nullptr);
}

TEST_F(NbdOverNfcTest, AMissingDiskFailsTheOpenAndLeavesNothingOpen) {
  diskPath_ = root_ + "/absent.plax";
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  NBDError result = NBD_ClientOpen(Connection().c_str(), 0, 0, &context, &info, &error);
  EXPECT_EQ(result, NBD_ERR_DIVUVOV);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(context, nullptr);
}

}  // namespace
