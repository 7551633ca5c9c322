/*
 * The roads a ticket opens: the NFC services of every kind reached through a proxied session,
 * and the plain NBD protocol behind the authorization service ("authd://"), whose service
 * certificate is judged by the thumbprint kept for the host and whose disk offers no disk data
 * base of its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "cnx.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "nbdClient.h"
#include "nbdServerDouble.h"
#include "nfcBehindAuthd.h"
#include "nfcServedDisk.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "sslIdDb.h"
#include "tlsTestFixture.h"

namespace {

constexpr size_t kSectors = 2048;
constexpr char kTicket[] = "tkt-5e55i0n";

/* ---- NFC services through a proxied session ---- */

struct TicketCase {
  const char *scheme;
  const char *proxied;  // the service the session asks the proxy for
  bool tls;             // the service speaks TLS after the grant
};

void PrintTo(const TicketCase &c, std::ostream *out) {
  *out << c.scheme;
}

class NbdTicketRoadTest : public NfcServedDiskTest,
                          public ::testing::WithParamInterface<TicketCase> {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    SetUpDisk(kSectors);
  }
};

TEST_P(NbdTicketRoadTest, ATicketIsTheCredentialOfEveryServiceKind) {
  const TicketCase &c = GetParam();
  AuthdDouble::Options options;
  options.tlsService = c.tls;
  options.body = [this, &c](SSLSocket *socket) {
    nfc_behind_authd::Serve(socket, service_.get(), &root_, c.tls);
  };
  service_ = std::make_unique<AuthdDouble>(certificates, options);
  std::string text = std::string(c.scheme) + "://" + diskPath_ +
                     "@127.0.0.1:" + std::to_string(service_->port()) + "!" + kTicket;
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  ASSERT_EQ(NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS)
      << AllLogged();
  EXPECT_EQ(info.capacity, kSectors);
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 11 + 3);
  }
  struct iovec out = {data.data(), data.size()};
  ASSERT_EQ(NBDWriteWrapper(context, 40, 1, &out, &error), NBD_ERR_SUCCESS);
  std::vector<uint8_t> back(8192);
  struct iovec in = {back.data(), back.size()};
  ASSERT_EQ(NBDReadWrapper(context, 36, 1, &in, &error), NBD_ERR_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2048, expected_.begin() + 36 * 512));
  EXPECT_TRUE(std::equal(back.begin() + 2048, back.begin() + 6144, data.begin()));
  EXPECT_TRUE(std::equal(back.begin() + 6144, back.end(), expected_.begin() + 48 * 512));
  EXPECT_EQ(NBD_ClientClose(context, &error), NBD_ERR_SUCCESS);
  // Just these two lines: a ticket needs no log-in.
  std::vector<std::string> expectedLines = {std::string("SESSION ") + kTicket,
                                            std::string("PROXY ") + c.proxied};
  EXPECT_EQ(service_->Lines(), expectedLines);
  service_.reset();
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(diskPath_), 40 * 512, data.size()), data);
  EXPECT_FALSE(Logged(kTicket));
}

/* A service that grants the session and then hangs up, or speaks no TLS where it should, fails
 * the open at once with a connection error and its cause; nothing stays open. */
TEST_P(NbdTicketRoadTest, AServiceThatHangsUpAfterTheGrantFailsTheOpen) {
  const TicketCase &c = GetParam();
  AuthdDouble::Options options;  // no body: the double closes the granted stream
  service_ = std::make_unique<AuthdDouble>(certificates, options);
  std::string text = std::string(c.scheme) + "://" + diskPath_ +
                     "@127.0.0.1:" + std::to_string(service_->port()) + "!" + kTicket;
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  NBDError result = NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error);
  EXPECT_NE(result, NBD_ERR_SUCCESS);
  EXPECT_EQ(context, nullptr);
  if (c.tls) {
    EXPECT_EQ(result, NBD_ERR_NETWORK_CONNECT);
    ASSERT_NE(Cnx_GetLastFailureCause(), nullptr);
    EXPECT_STREQ(Cnx_GetLastFailureCause(), "The TLS handshake with the host failed");
  }
  EXPECT_FALSE(Logged(kTicket));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NbdTicketRoadTest,
                         ::testing::Values(TicketCase{"ha-nfc", "nfc", false},
                                           TicketCase{"ha-nfcssl", "nfcssl", true},
                                           TicketCase{"tirn-nfc", "tirn-nfc", false},
                                           TicketCase{"tirn-nfcssl", "tirn-nfcssl", true}),
                         [](const ::testing::TestParamInfo<TicketCase> &info) {
                           std::string name = info.param.scheme;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

/* ---- The plain NBD protocol behind the service ("authd://") ---- */

class AuthdNbdRoadTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(DivuVov_Init());
  }

  void TearDown() override {
    service_.reset();
    SSLIdDb_Release(SSLIdMemoryDb_GetOps(), "127.0.0.1", kThumbprintKind);
    DivuVov_Exit();
    TlsTest::TearDown();
  }

  /* The service double (with a certificate no CA vouches for) granting "fsserver" to the ticket
   * and handing the stream to the NBD double. */
  void StartService(NbdServerDouble *nbd) {
    AuthdDouble::Options options;
    options.certificate = "self";
    options.user = kTicket;  // a ticket logs in as user name and password
    options.password = kTicket;
    options.body = [nbd](SSLSocket *socket) {
      SSLSocket *plain = SSL_New(SSL_GetFd(socket), false);
      nbd->Serve(plain);
      SSL_Close(plain);
    };
    service_ = std::make_unique<AuthdDouble>(certificates, options);
  }

  /* What the disk kit does with the thumbprint of a ticket: keep it for the ticket's host. */
  void KeepThumbprint(const std::string &thumbprint) {
    SSLId *id = SSLId_CreateFromHexString(kThumbprintKind, thumbprint.c_str());
    ASSERT_NE(id, nullptr);
    EXPECT_TRUE(SSLIdDb_Store(SSLIdMemoryDb_GetOps(), "127.0.0.1", id));
    SSLId_Free(id);
  }

  std::string Path() const {
    return "authd://vm/d.plax@127.0.0.1:" + std::to_string(service_->port()) + "!" + kTicket;
  }

  static constexpr uint32_t kThumbprintKind = 1;
  std::unique_ptr<AuthdDouble> service_;
};

/* The ticket's thumbprint vouches for the service; the first write renews no content ID on a
 * disk whose data base the road does not offer, and the data land on the server. */
TEST_F(AuthdNbdRoadTest, TheHostsThumbprintVouchesAndWritesLand) {
  NbdServerDouble::Options nbdOptions;
  NbdServerDouble nbd(nbdOptions, true);
  StartService(&nbd);
  KeepThumbprint(certificates->Thumbprint("self"));
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(Path().c_str(), 0, nullptr, &handle))) << AllLogged();
  std::string written(2048, '\x5A');
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Write(handle, 9, 4, written.data(), nullptr, nullptr)))
      << AllLogged();
  EXPECT_TRUE(Logged("content ID")) << AllLogged();
  std::string read(4096, '\0');
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Read(handle, 7, 8, read.data(), nullptr, nullptr)));
  EXPECT_EQ(read.substr(1024, 2048), written);
  for (size_t i = 0; i < 1024; i++) {
    ASSERT_EQ(static_cast<uint8_t>(read[i]), NbdServerDouble::Pattern(7 * 512 + i)) << i;
  }
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  service_.reset();
  std::vector<uint8_t> disk = nbd.Disk();
  EXPECT_EQ(std::string(disk.begin() + 9 * 512, disk.begin() + 13 * 512), written);
  EXPECT_EQ(nbd.OpenedPath(), "vm/d.plax");
  EXPECT_FALSE(Logged(kTicket));
}

/* The thumbprint is the only vouch: another one, or none, refuses the service before any
 * credential is sent. */
TEST_F(AuthdNbdRoadTest, AnotherThumbprintOrNoneRefusesTheService) {
  for (const char *kept : {"server", ""}) {
    SCOPED_TRACE(kept);
    NbdServerDouble::Options nbdOptions;
    NbdServerDouble nbd(nbdOptions, true);
    StartService(&nbd);
    if (kept[0] != '\0') {
      KeepThumbprint(certificates->Thumbprint(kept));
    }
    DiskHandle *handle = nullptr;
    EXPECT_EQ(DivuVov_Open(Path().c_str(), 0, nullptr, &handle),
              DivuVov_MakeErrorFromNbd(NBD_ERR_NETWORK_CONNECT));
    EXPECT_EQ(handle, nullptr);
    // Only the greeting went out: no USER line reached the service.
    EXPECT_TRUE(service_->Lines().empty());
    service_.reset();
    SSLIdDb_Release(SSLIdMemoryDb_GetOps(), "127.0.0.1", kThumbprintKind);
  }
}

/* Skipping the content ID hides no failure of the data: a write the server refuses still fails
 * the next request, and the disk keeps what it had. */
TEST_F(AuthdNbdRoadTest, AWriteTheServerRefusesStillFails) {
  NbdServerDouble::Options nbdOptions;
  nbdOptions.failWrite = 1;
  NbdServerDouble nbd(nbdOptions, true);
  StartService(&nbd);
  KeepThumbprint(certificates->Thumbprint("self"));
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(Path().c_str(), 0, nullptr, &handle))) << AllLogged();
  std::string written(512, '\x77');
  // Writes are pipelined: the refusal is read with the next request.
  DivuVovError first = DivuVov_Write(handle, 3, 1, written.data(), nullptr, nullptr);
  std::string read(512, '\0');
  DivuVovError next = DivuVov_Read(handle, 3, 1, read.data(), nullptr, nullptr);
  EXPECT_TRUE(DivuVov_IsFailure(first) || DivuVov_IsFailure(next));
  EXPECT_TRUE(DivuVov_IsFailure(DivuVov_Read(handle, 0, 1, read.data(), nullptr, nullptr)))
      << "the connection only fails from then on";
  DivuVov_Close(handle);
  service_.reset();
  std::vector<uint8_t> disk = nbd.Disk();
  for (size_t i = 0; i < 512; i++) {
    ASSERT_EQ(disk[3 * 512 + i], NbdServerDouble::Pattern(3 * 512 + i)) << i;
  }
}

}  // namespace
