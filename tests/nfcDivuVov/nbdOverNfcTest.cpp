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
#include "divuVov.h"
#include "flatImage.h"
#include "nbdClient.h"
#include "nfcBehindAuthd.h"
#include "nfcServedDisk.h"
#include "nfcFssrvr.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "tlsTestFixture.h"

namespace {

constexpr size_t kSectors = 2048;

class NbdOverNfcTest : public NfcServedDiskTest {
 protected:
  void SetUp() override {
    SetUpDisk(kSectors, "ddb.uuid = \"01 02\"\n");
    if (HasFatalFailure() || !WithOwnServer()) {
      return;
    }
    AuthdDouble::Options options;
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &root_);
    };
    service_ = std::make_unique<AuthdDouble>(certificates, options);
  }
  /* False: the test starts a service of its own. */
  virtual bool WithOwnServer() const { return true; }

  std::string Connection(const char *credentials = "?alice/secret") {
    return "ha-nfc://" + diskPath_ + "@127.0.0.1:" + std::to_string(service_->port()) + credentials;
  }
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

/*
 * Against a file server of the test's own behind the service, which can cut the connection.
 */

/* Opens any disk as kSectors sectors, answers every metadata get "absent" (or with an error
 * reply), reads with zeros, and cuts the connection at metadata get number cutAtGet. */
struct ScriptedServer {
  int cutAtGet = -1;
  bool refuseGets = false;
  std::atomic<int> gets{0};

  void Serve(SSLSocket *socket) {
    NfcSession *server = nullptr;
    if (NfcNet_MakeSessionFromFd(&server, false, true, dup(SSL_GetFd(socket)), nullptr, nullptr,
                                 nullptr, nullptr) != NFC_SUCCESS) {
      return;
    }
    while (Answer(server)) {
    }
    server->connected = false;  // a cut: no goodbye
    Nfc_FreeSession(server);
  }

  /* False when the connection is to end. */
  bool Answer(NfcSession *server) {
    NfcMessage request;
    if (NfcGetMessage(server, &request) != NFC_SUCCESS) {
      return false;
    }
    uint32_t type = NfcMessageGetType(&request);
    std::vector<uint8_t> data(type == NFC_FSSRVR_IO && request.bytes[4] == 0
                                  ? 0
                                  : NfcMessageGetU32(&request, type == NFC_FSSRVR_IO ? 16 : 4));
    if (type == NFC_CLIENT_TOKEN || type == NFC_FSSRVR_CLOSE || type == NFC_FSSRVR_DDB_ENUM) {
      data.clear();
    }
    if (!data.empty() && NfcNet_Recv(server, data.data(), data.size()) != NFC_SUCCESS) {
      return false;
    }
    NfcMessage reply;
    switch (type) {
      case NFC_CLIENT_TOKEN:
        return true;
      case NFC_FSSRVR_OPEN:
        NfcInitMessage(&reply, NFC_FSSRVR_OPEN_REPLY);
        NfcMessagePutU64(&reply, 4, kSectors * 512);
        NfcMessagePutU32(&reply, 12, 512);
        NfcMessagePutU32(&reply, 16, 2);
        NfcMessagePutU32(&reply, 20, 16);
        NfcMessagePutU32(&reply, 24, 63);
        return NfcSendMessage(server, &reply) == NFC_SUCCESS;
      case NFC_FSSRVR_DDB_GET:
        if (gets++ == cutAtGet) {
          return false;
        }
        if (refuseGets) {
          return NfcSendErrorMessageFmt(server, NFC_ERROR_FAMILY_DISK, 19, "%s", "not offered") ==
                 NFC_SUCCESS;
        }
        NfcInitMessage(&reply, NFC_FSSRVR_DDB_GET);
        return NfcSendMessage(server, &reply) == NFC_SUCCESS;
      case NFC_FSSRVR_DDB_ENUM:
      case NFC_FSSRVR_CLOSE:
        NfcInitMessage(&reply, type);
        return NfcSendMessage(server, &reply) == NFC_SUCCESS;
      case NFC_FSSRVR_IO: {
        reply = request;
        std::vector<uint8_t> zeros(request.bytes[4] == 0 ? NfcMessageGetU32(&request, 16) : 0);
        return NfcSendMessage(server, &reply) == NFC_SUCCESS &&
               (zeros.empty() || NfcNet_Send(server, zeros.data(), zeros.size()) == NFC_SUCCESS);
      }
      default:
        return false;
    }
  }
};

class NbdOverNfcCutTest : public NbdOverNfcTest {
 protected:
  bool WithOwnServer() const override { return false; }
  /* The service with the scripted server behind it, for one connection. */
  void StartScripted(ScriptedServer *script) {
    service_.reset();
    AuthdDouble::Options options;
    options.body = [script](SSLSocket *socket) { script->Serve(socket); };
    service_ = std::make_unique<AuthdDouble>(certificates, options);
  }
};

/* A metadata get that loses the connection is the connection's failure, never an absent key;
 * one the server refuses stays a refusal, and the connection serves on. */
TEST_F(NbdOverNfcCutTest, AMetadataGetThatLosesTheConnectionIsANetworkFailure) {
  for (bool cut : {false, true}) {
    ScriptedServer script;
    script.refuseGets = !cut;
    script.cutAtGet = cut ? 0 : -1;
    StartScripted(&script);
    NBD_Context *context = nullptr;
    NbdOpenInfo info{};
    DivuVovError error = 0;
    ASSERT_EQ(NBD_ClientOpen(Connection().c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS)
        << AllLogged();
    char *value = nullptr;
    EXPECT_EQ(NBD_ClientDDBGet(context, "uuid", &value),
              cut ? NBD_ERR_NETWORK_CONNECT : NBD_ERR_DIVUVOV);
    EXPECT_EQ(value, nullptr);
    std::vector<uint8_t> sector(512, 0xEE);
    struct iovec entry = {sector.data(), sector.size()};
    EXPECT_EQ(NBDReadWrapper(context, 0, 1, &entry, &error),
              cut ? NBD_ERR_NETWORK_CONNECT : NBD_ERR_SUCCESS)
        << cut;
    NBD_ClientClose(context, &error);
  }
}

/* The disk library's open reads the disk's metadata over the connection; a cut during any of
 * those reads fails the open with the network error instead of opening a disk whose every read
 * then fails. */
TEST_F(NbdOverNfcCutTest, AConnectionCutDuringTheOpensMetadataReadsFailsTheOpen) {
  ASSERT_TRUE(DivuVov_Init());
  ScriptedServer whole;
  StartScripted(&whole);
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(Connection().c_str(), 0, nullptr, &handle)))
      << AllLogged();
  std::vector<uint8_t> sectors(4096, 0xEE);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 8, 8, sectors.data(), nullptr, nullptr)));
  EXPECT_EQ(sectors, std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  const int gets = whole.gets.load();
  ASSERT_GT(gets, 0);
  for (int cutAt = 0; cutAt < gets; cutAt++) {
    ScriptedServer script;
    script.cutAtGet = cutAt;
    StartScripted(&script);
    handle = nullptr;
    EXPECT_EQ(DivuVov_Open(Connection().c_str(), 0, nullptr, &handle),
              DivuVov_MakeErrorFromNbd(NBD_ERR_NETWORK_CONNECT))
        << "cut at get " << cutAt << " of " << gets;
    EXPECT_EQ(handle, nullptr);
  }
  DivuVov_Exit();
}

}  // namespace
