/*
 * Kit connections without the management library: local connections, the copy of remote
 * parameters by credential type, host names resolved for a thumbprint and the thumbprints kept,
 * and the remote paths that need no ticket.
 */
#include <cstring>
#include <string>

#include "kitTestSupport.h"
#include "sslIdDb.h"

namespace {

// Builds connection parameters whose pointers lead into the object's own strings and ticket. It
// must outlive the connect call and must not be copied, since a copy would still point into the
// first object.
struct Params {
  QorDivuVovConnectParams params{};
  QorDivuVovTicketCredentials ticket{};
  std::string user = "root";
  std::string password = "s3cret";
  std::string third = "domain";

  explicit Params(uint32_t credType, const char *server = "esx.example") {
    params.serverName = const_cast<char *>(server);
    params.port = 902;
    params.credType = credType;
    ticket.service = const_cast<char *>("ha-nfcssl");
    ticket.ticket = const_cast<char *>("tkt-secret-42");
    // Only the part of the credentials that credType selects is filled; every type but the ticket,
    // the unknown one included, gets the three texts.
    if (credType == QORDIVUVOV_CRED_TICKET) {
      params.credentials.ticket = &ticket;
    } else {
      params.credentials.text.userName = user.data();
      params.credentials.text.password = password.data();
      params.credentials.text.third = third.data();
    }
  }
};

class KitConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Output captured from an earlier case would otherwise satisfy or spoil the log checks of this
    // one.
    KitOutput::Clear();
    ASSERT_EQ(KitInit(nullptr), QOR_OK);
  }
  void TearDown() override { QorDivuVov_Exit(); }
};

// Runs outside the fixture, so the kit is not initialised. The second call shows the order of the
// checks: a missing out pointer is reported ahead of the missing initialisation.
TEST(KitConnectNoInitTest, ConnectNeedsTheKitAndAnOutPointer) {
  QorDivuVovConnection *connection = nullptr;
  EXPECT_EQ(QorDivuVov_Connect(nullptr, &connection), QOR_E_DISK_NOINIT);
  EXPECT_EQ(QorDivuVov_Connect(nullptr, nullptr), QOR_E_INVALID_ARG);
}

TEST_F(KitConnectTest, LocalConnectionsOpenPathsAsGiven) {
  QorDivuVovConnectParams noServer{};
  // A connection is local when there are no parameters at all or when the record names no server.
  // The cast gives both list elements the same pointer type.
  for (const QorDivuVovConnectParams *params :
       {static_cast<QorDivuVovConnectParams *>(nullptr), &noServer}) {
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(params, &connection), QOR_OK);
    char *path = nullptr;
    ASSERT_EQ(QorDivuVovBuildRemotePath(connection, "/disks/a.plax", false, &path), QOR_OK);
    EXPECT_STREQ(path, "/disks/a.plax");
    free(path);
    QorDivuVovConnectParams *copy = nullptr;
    ASSERT_EQ(QorDivuVov_GetConnectParams(connection, &copy), QOR_OK);
    EXPECT_EQ(copy->serverName, nullptr) << "a zeroed record for a local connection";
    QorDivuVov_FreeConnectParams(copy);
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
  char *path = nullptr;
  // Building a path treats a null connection as local, while disconnecting one or asking for its
  // parameters is an error.
  ASSERT_EQ(QorDivuVovBuildRemotePath(nullptr, "/disks/b.plax", false, &path), QOR_OK);
  EXPECT_STREQ(path, "/disks/b.plax");
  free(path);
  EXPECT_EQ(QorDivuVov_Disconnect(nullptr), QOR_E_DISK_INVALID_CONNECTION);
  QorDivuVovConnectParams *none = nullptr;
  EXPECT_EQ(QorDivuVov_GetConnectParams(nullptr, &none), QOR_E_INVALID_ARG);
  QorDivuVov_FreeConnectParams(nullptr);
}

TEST_F(KitConnectTest, RemoteParametersAreCopiedByCredentialType) {
  struct Case {
    const char *name;
    uint32_t credType;
    // Spoils one field after Params has filled them all, so each failure has a single cause.
    // Lambdas without captures convert to this plain pointer; null leaves the parameters whole.
    void (*damage)(Params *);
    QorError result;
  };
  const Case cases[] = {
      {"user and password", QORDIVUVOV_CRED_USERNAME_PASSWORD, nullptr, QOR_OK},
      {"no password", QORDIVUVOV_CRED_USERNAME_PASSWORD,
       [](Params *p) { p->params.credentials.text.password = nullptr; }, QOR_E_INVALID_ARG},
      {"no user", QORDIVUVOV_CRED_USERNAME_PASSWORD,
       [](Params *p) { p->params.credentials.text.userName = nullptr; }, QOR_E_INVALID_ARG},
      {"three texts", QORDIVUVOV_CRED_THREE_TEXTS, nullptr, QOR_E_NOT_SUPPORTED},
      {"ticket", QORDIVUVOV_CRED_TICKET, nullptr, QOR_OK},
      {"no ticket record", QORDIVUVOV_CRED_TICKET,
       [](Params *p) { p->params.credentials.ticket = nullptr; }, QOR_E_INVALID_ARG},
      {"ticket without its text", QORDIVUVOV_CRED_TICKET,
       [](Params *p) { p->ticket.ticket = nullptr; }, QOR_E_INVALID_ARG},
      {"none", QORDIVUVOV_CRED_NONE, nullptr, QOR_OK},
      {"unknown type", 9, nullptr, QOR_E_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Params given(c.credType);
    given.params.vmSpec = const_cast<char *>("vmPath=/dc/vm/one");
    if (c.damage != nullptr) {
      c.damage(&given);
    }
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(&given.params, &connection), c.result);
    if (c.result != QOR_OK) {
      // A refused connect leaves the out pointer null, so there is nothing to disconnect.
      EXPECT_EQ(connection, nullptr);
      continue;
    }
    QorDivuVovConnectParams *copy = nullptr;
    ASSERT_EQ(QorDivuVov_GetConnectParams(connection, &copy), QOR_OK);
    EXPECT_STREQ(copy->serverName, "esx.example");
    EXPECT_STREQ(copy->vmSpec, "vmPath=/dc/vm/one");
    // Different addresses with equal text show that the connection does not lean on the caller's
    // strings.
    EXPECT_NE(copy->vmSpec, given.params.vmSpec) << "the kit keeps copies";
    EXPECT_EQ(copy->port, 902u);
    EXPECT_EQ(copy->credType, c.credType);
    // Params leaves this field at 0, so the 1 cannot come from the caller.
    EXPECT_EQ(copy->verifyCertificates, 1u) << "the kit's certificate setting";
    if (c.credType == QORDIVUVOV_CRED_USERNAME_PASSWORD) {
      EXPECT_STREQ(copy->credentials.text.userName, "root");
      EXPECT_STREQ(copy->credentials.text.password, "s3cret");
      EXPECT_NE(copy->credentials.text.password, given.params.credentials.text.password);
    } else if (c.credType == QORDIVUVOV_CRED_TICKET) {
      ASSERT_NE(copy->credentials.ticket, nullptr);
      // The ticket record is copied along with its texts, not just pointed to.
      EXPECT_NE(copy->credentials.ticket, &given.ticket);
      EXPECT_STREQ(copy->credentials.ticket->service, "ha-nfcssl");
      EXPECT_STREQ(copy->credentials.ticket->ticket, "tkt-secret-42");
    }
    QorDivuVov_FreeConnectParams(copy);
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
}

// Giving a thumbprint makes the connect resolve the server name, and the address found replaces
// the name in the kept parameters: "localhost" comes back as 127.0.0.1. A thumbprint that is not
// hex is logged and not stored, yet the connect succeeds. An empty server name fails here, unlike
// a null one, which means a local connection.
TEST_F(KitConnectTest, AThumbprintResolvesTheServerAndIsRemembered) {
  struct Case {
    const char *server;
    const char *thumbprint;
    QorError result;
    const char *copiedServer;
    const char *line;
  };
  // The order matters: the first two rows reach the same address, and the check after the loop
  // expects the thumbprint of the second.
  const Case cases[] = {
      {"127.0.0.1", "AB:CD:EF", QOR_OK, "127.0.0.1",
       "QorDivuVov: Added thumbprint AB:CD:EF to sslIdDb for 127.0.0.1\n"},
      {"localhost", "01:02:03", QOR_OK, "127.0.0.1",
       "QorDivuVov:  QorDivuVovResolveHostName: returned 127.0.0.1\n"},
      {"10.9.8.7", "", QOR_OK, "10.9.8.7", nullptr},
      {"10.9.8.6", "not hex", QOR_OK, "10.9.8.6",
       "QorDivuVov: The thumbprint string |not hex| is invalid\n"},
      {"", "AB:CD", QOR_E_HOST_SERVER_NOT_FOUND, nullptr,
       "QorDivuVov: Could not resolve server name for \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.server);
    // Each row must find its own line, not one left by the row before.
    KitOutput::Clear();
    Params given(QORDIVUVOV_CRED_NONE, c.server);
    given.params.thumbprint = const_cast<char *>(c.thumbprint);
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(&given.params, &connection), c.result);
    if (c.line != nullptr) {
      EXPECT_TRUE(KitOutput::Logged(c.line)) << KitOutput::All();
    }
    if (c.result != QOR_OK) {
      continue;
    }
    QorDivuVovConnectParams *copy = nullptr;
    ASSERT_EQ(QorDivuVov_GetConnectParams(connection, &copy), QOR_OK);
    EXPECT_STREQ(copy->serverName, c.copiedServer);
    QorDivuVov_FreeConnectParams(copy);
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
  // Every connection is closed by now, so the thumbprints belong to the kit and not to a
  // connection.
  EXPECT_TRUE(QorDivuVovLookupThumbprint("127.0.0.1"));
  EXPECT_TRUE(KitOutput::Logged("QorDivuVov: Found Thumbprint for 127.0.0.1 in memory database\n"));
  SSLId *stored = SSLIdDb_Lookup(SSLIdMemoryDb_GetOps(), "127.0.0.1", 1);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(SSLId_ToString(stored), "01:02:03") << "the later store for the same address";
  // The lookup hands out an id that the caller has to free.
  SSLId_Free(stored);
  EXPECT_FALSE(QorDivuVovLookupThumbprint("10.9.8.6"));
  EXPECT_TRUE(
      KitOutput::Logged("QorDivuVov: Thumbprint for 10.9.8.6 not found in memory "
                        "database\n"));
}

TEST_F(KitConnectTest, WithoutThumbprintTheServerNameIsKeptAndNotResolved) {
  // The .example domain is reserved and has no real hosts, so a connect that tried to resolve this
  // name could not count on an answer.
  Params given(QORDIVUVOV_CRED_USERNAME_PASSWORD, "never-resolved.example");
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&given.params, &connection), QOR_OK);
  EXPECT_FALSE(KitOutput::Logged("QorDivuVovResolveHostName"));
  EXPECT_FALSE(QorDivuVovLookupThumbprint("never-resolved.example"));
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

TEST_F(KitConnectTest, ResolvedNamesFitTheBuffer) {
  char buffer[32];
  QorDivuVovResolveHostName("127.0.0.1", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "127.0.0.1");
  char small[4];
  QorDivuVovResolveHostName("127.0.0.1", small, sizeof small);
  EXPECT_STREQ(small, "127") << "at most length - 1 characters";
  KitOutput::Clear();
  // Filled with other characters first, so the empty result must have been written by the call and
  // cannot be left over.
  memset(buffer, 'x', sizeof buffer);
  QorDivuVovResolveHostName("", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(KitOutput::All().empty()) << "an empty host is not looked up";
}

// All three connects succeed; the differences show only when a path is built. A ticket holds all
// that is needed: its service, the path, the server and port, then the ticket text after "!". No
// credentials are refused as unsupported, and a user name needs the management library, which does
// not load here.
TEST_F(KitConnectTest, RemotePathsWithoutTheManagementLibrary) {
  struct Case {
    uint32_t credType;
    QorError result;
    const char *path;
  };
  const Case cases[] = {
      {QORDIVUVOV_CRED_TICKET, QOR_OK,
       "ha-nfcssl://[ds1] vm/vm.plax@esx.example:902!tkt-secret-42"},
      {QORDIVUVOV_CRED_NONE, QOR_E_NOT_SUPPORTED, nullptr},
      {QORDIVUVOV_CRED_USERNAME_PASSWORD, QOR_E_DISK_SUBSYSTEM_INIT_FAIL, nullptr},
  };
  for (const Case &c : cases) {
    Params given(c.credType);
    QorDivuVovConnection *connection = nullptr;
    ASSERT_EQ(QorDivuVov_Connect(&given.params, &connection), QOR_OK);
    char *path = nullptr;
    EXPECT_EQ(QorDivuVovBuildRemotePath(connection, "[ds1] vm/vm.plax", false, &path), c.result)
        << c.credType;
    // Two null pointers compare equal here, so the failing rows also check that no path was handed
    // out.
    EXPECT_STREQ(path, c.path);
    free(path);
    QorDivuVovHandle *handle = nullptr;
    // The open is tried only where building the path fails, and has to return that same error. The
    // ticket row would go on to a real connection attempt, which the next case covers.
    if (c.result != QOR_OK) {
      EXPECT_EQ(QorDivuVov_Open(connection, "[ds1] vm/vm.plax", 0, &handle), c.result)
          << "the open builds the same path";
      EXPECT_EQ(handle, nullptr);
    }
    if (c.result == QOR_E_DISK_SUBSYSTEM_INIT_FAIL) {
      // Said where the library is needed, with why it did not load.
      EXPECT_TRUE(KitOutput::Warned("QorDivuVov: Failed to load libqorDivuVovMell.so : Error = "));
    }
    EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
  }
}

// The path built for the open ends in the ticket text, so a message that quoted the path as it is
// would show it. Both the log and the error text are searched.
TEST_F(KitConnectTest, ARemoteOpenNeverShowsTheTicket) {
  Params given(QORDIVUVOV_CRED_TICKET);
  QorDivuVovConnection *connection = nullptr;
  ASSERT_EQ(QorDivuVov_Connect(&given.params, &connection), QOR_OK);
  // Leaves only the output of the open to be searched.
  KitOutput::Clear();
  QorDivuVovHandle *handle = nullptr;
  QorError error = QorDivuVov_Open(connection, "[ds1] vm/vm.plax", 0, &handle);
  EXPECT_NE(error, QOR_OK) << "no remote host serves this disk";
  EXPECT_EQ(handle, nullptr);
  // Without this check an open that logged nothing would pass the search below and prove nothing.
  EXPECT_FALSE(KitOutput::All().empty()) << "the failed open is logged";
  EXPECT_EQ(KitOutput::All().find("tkt-secret-42"), std::string::npos) << KitOutput::All();
  char *text = QorDivuVov_GetErrorText(error, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).find("tkt-secret-42"), std::string::npos) << text;
  QorDivuVov_FreeErrorText(text);
  EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
}

}  // namespace
