/*
 * A remote disk opened through the kit, end to end in one process: the stub management library
 * issues a ticket, the kit builds the password path, the NBD client logs in to the
 * authorization-service double, which hands the connection to this system's own NFC server
 * serving a local disk.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "flatImage.h"
#include "kitTestSupport.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "testCertificates.h"

namespace {

constexpr size_t kSectors = 2048;

class KitRemoteDiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    certificates = new TestCertificates;
    if (!certificates->Make()) {
      GTEST_FAIL() << certificates->error;
    }
  }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  void SetUp() override {
    KitOutput::Clear();
    library_ = dlopen("libqorDivuVovMell.so", RTLD_NOW);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto *mell = static_cast<StubMellState *>(dlsym(library_, "StubMell_State"));
    ASSERT_NE(mell, nullptr);
    *mell = StubMellState{};
    ASSERT_EQ(KitInit(nullptr), QOR_OK);
    started_ = true;
    SSL_SetHandshakeTimeLimit(10);
    ASSERT_TRUE(SSL_LoadVerifyLocations(nullptr, certificates->Path("ca.crt").c_str(), nullptr));
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    root_ = std::filesystem::canonical(dir_.path()).string();
    diskPath_ = root_ + "/flat.plax";
    expected_ = MakeFlatDisk(diskPath_, kSectors, 4);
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
    if (started_) {
      QorDivuVov_Exit();
    }
    if (library_ != nullptr) {
      dlclose(library_);
    }
  }

  inline static TestCertificates *certificates = nullptr;
  TempDir dir_;
  std::string root_;
  std::string diskPath_;
  std::vector<uint8_t> expected_;
  std::unique_ptr<AuthdDouble> service_;
  NfcTimeouts savedTimeouts_;
  void *library_ = nullptr;
  bool started_ = false;
};

TEST_F(KitRemoteDiskTest, ReadsAndWritesTheServersDisk) {
  std::string user = "alice";
  std::string password = "secret";
  QorDivuVovConnectParams params{};
  params.serverName = const_cast<char *>("127.0.0.1");
  params.port = static_cast<uint32_t>(service_->port());
  params.credType = QORDIVUVOV_CRED_USERNAME_PASSWORD;
  params.credentials.text.userName = user.data();
  params.credentials.text.password = password.data();
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&params, &connection), QOR_OK);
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
