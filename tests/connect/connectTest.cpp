/*
 * Connections to the authorization service: the reply parser, the password scrambling, and whole
 * exchanges against a double of the service (and of a proxy) on the loopback address.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "cnx.h"
#include "freeWatch.h"
#include "log.h"
#include "loopback.h"
#include "preference.h"
#include "ssl.h"
#include "testCertificates.h"
#include "testFiles.h"
#include "tlsTestFixture.h"

namespace {

// Gives each test a fresh connection, and parameters if the test sets them. Both belong to the
// fixture, so a test that makes its own pair has to free that pair itself.
class CnxTest : public TlsTest {
 protected:
  // Clears what could steer a connection from outside the test: process-wide state left by an
  // earlier test, and the two proxy variables of the environment the tests are started in.
  void SetUp() override {
    TlsTest::SetUp();
    Cnx_SetReadTimeout(5000);
    CnxResetProcessState();
    unsetenv("OSTREL_HTTPSPROXY");
    unsetenv("OSTREL_HTTPSTUNNEL_MKS");
    connection_ = Cnx_NewConnection();
  }

  // Tests that set no parameters get here with params_ still null, so Cnx_FreeConnectParams has to
  // go on accepting that. The time-out and the set-uid pretence are not tied to a connection and
  // would otherwise reach the next test.
  void TearDown() override {
    Cnx_FreeConnection(connection_);
    Cnx_FreeConnectParams(params_);
    CnxSetPretendSetuid(false);
    Cnx_SetReadTimeout(0);
    TlsTest::TearDown();
  }

  /* Remote parameters for the double on this port, named service "svc". */
  void Remote(int port, const char *user = "alice", const char *password = "secret",
              SSLVerifyParam *verify = nullptr) {
    // Call this once per test at most: the pointer is overwritten, and TearDown frees just the
    // last parameters.
    params_ = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params_, "127.0.0.1", port, verify, user, password);
    Cnx_SetNamedService(params_, "svc");
  }

  CnxConnection *connection_ = nullptr;
  CnxConnectParams *params_ = nullptr;
};

/* ---- Replies ---- */

class CnxReplyTest : public CnxTest {
 protected:
  /* The reply parser on a connection whose service sent these bytes and then hung up. */
  int Parse(const std::string &bytes, char *buffer, size_t size) {
    // A socket pair stands in for the network. The bytes are written and the far end closed before
    // parsing starts, so the parser finds the data and then end of file, and never has to wait for
    // a time-out. After a successful parse the near end stays in connection_ and the caller closes
    // it. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(write(pair[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(pair[1]);
    connection_->liveFd = pair[0];
    return CnxAuthdProtoReadResponse2(connection_, buffer, size);
  }
};

TEST_F(CnxReplyTest, RepliesAreParsedByTheirCodesAndLines) {
  struct Case {
    std::string bytes;
    int code;
    const char *stored;  // the reply, or the error text
    int32_t error;
  };
  // 1100 characters of text cannot fit the 1024-byte buffer the loop below hands to the parser.
  const std::string overlong = "200 " + std::string(1100, 'x') + "\r\n";
  // 2000 continuation lines of 10 bytes each make 20000 bytes, well past the 1024 lines at which
  // the parser gives up. Without that limit, a service could keep a client reading for ever.
  std::string endless;  // a reply that never ends, as far as the client would read
  for (int i = 0; i < 2000; i++) {
    endless += "220-more\r\n";
  }
  // In a stored reply the line ends are dropped and lines are joined with a plain newline. A reply
  // goes on until a line has a space after its code; a line in between may lack a code, as "
  // more" does, but a different code is an error. Text that breaks the format gives
  // CNX_ERROR_LINE, while a hang-up before the reply is complete gives CNX_ERROR_IO.
  const Case cases[] = {
      {"220 Ready\r\n", 220, "220 Ready", 0},
      {"220-first\r\n    more\r\n220 last\r\n", 220, "220-first\n    more\n220 last", 0},
      {"200 \r\n", 200, "200 ", 0},
      {"220-first\r\n221 last\r\n", 0,
       "Error code mismatch in multi-line ostrel-authd response. First line error code 220, "
       "next line 221.",
       CNX_ERROR_LINE},
      {"220\r\n", 0, "Badly formed response from ostrel-authd: '220'", CNX_ERROR_LINE},
      // Code 000 is no reply: the caller could not tell it from a failure.
      {"000 zero\r\n", 0, "Badly formed response from ostrel-authd: '000 zero'", CNX_ERROR_LINE},
      {"abc ok\r\n", 0, "Badly formed response from ostrel-authd: 'abc ok'", CNX_ERROR_LINE},
      {"2200 four digits\r\n", 0, "Badly formed response from ostrel-authd: '2200 four digits'",
       CNX_ERROR_LINE},
      {"220 no carriage return\n", 0, "Malformed response from server", CNX_ERROR_LINE},
      {overlong, 0, "Buffer overrun while reading from network connection", CNX_ERROR_LINE},
      {"220-first\r\n", 0, "Connection terminated by server", CNX_ERROR_IO},
      {endless, 0, "Badly formed response from ostrel-authd: more than 1024 lines", CNX_ERROR_LINE},
      {"", 0, "Connection terminated by server", CNX_ERROR_IO},
  };
  for (const Case &c : cases) {
    // The trace is cut to 40 characters, since two of the cases are far too long to print.
    SCOPED_TRACE(c.bytes.substr(0, 40));
    char buffer[1024];
    EXPECT_EQ(Parse(c.bytes, buffer, sizeof buffer), c.code);
    EXPECT_EQ(Cnx_GetErrorCode(connection_), c.error);
    // A code of 0 means failure, and then the explanation is in the connection and not in the
    // buffer.
    EXPECT_STREQ(c.code != 0 ? buffer : Cnx_GetErrorText(connection_), c.stored);
    if (c.code == 0) {
      EXPECT_EQ(connection_->liveFd, -1) << "a failure closes the socket";
    }
    if (connection_->liveFd >= 0) {
      close(connection_->liveFd);
    }
    // The cases share one connection, so it is put back by hand. A descriptor left here would be
    // closed a second time by TearDown, and an old error code would spoil the check of the next
    // good reply.
    connection_->liveFd = -1;
    connection_->errorCode = 0;
  }
}

TEST_F(CnxReplyTest, AFullBufferKeepsWholeLinesAndReadsTheRest) {
  // 23 characters and the terminator fit. The first line takes 14; a newline and the 15 characters
  // of the second would make 30, so the second is dropped whole and not cut.
  char buffer[24];
  EXPECT_EQ(Parse("220-first line\r\n220-second line\r\n220 end\r\n", buffer, sizeof buffer), 220);
  EXPECT_STREQ(buffer, "220-first line");
  std::string logged = AllLogged();
  EXPECT_NE(logged.find("Buffer full, discarding the rest of the data"), std::string::npos);
  // "220 end" would still have fitted, as 14 + 1 + 7 is 22, but after the first line that does not
  // fit nothing more is stored. The rest is still read, so that the next reply starts at its own
  // beginning.
  EXPECT_NE(logged.find("discarded: 220 end"), std::string::npos);
  close(connection_->liveFd);
  connection_->liveFd = -1;
}

TEST_F(CnxReplyTest, ASilentServiceTimesOut) {
  Cnx_SetReadTimeout(300);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The far end stays open and silent, so there is no end of file and only the time-out can end
  // the read.
  connection_->liveFd = pair[0];
  char buffer[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CnxAuthdProtoReadResponse2(connection_, buffer, sizeof buffer), 0);
  // The time-out set, not the default of a minute: half of that is a margin no load crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Cnx_GetErrorCode(connection_), CNX_ERROR_IO);
  EXPECT_NE(std::string(Cnx_GetErrorText(connection_)).find("timed out"), std::string::npos)
      << Cnx_GetErrorText(connection_);
  // Only the far end is closed here: the parser closes its own socket when it fails, and that
  // descriptor number may already be in use again.
  close(pair[1]);
}

TEST_F(CnxReplyTest, StatusLinesOfAProxy) {
  struct Case {
    const char *line;
    bool parses;
    int status;
    const char *text;  // reason or message
  };
  // The space after the status code is required even when no reason follows: "204 " parses with an
  // empty reason, while "200" at the end of the line is a premature end. A trailing carriage
  // return is not part of the reason.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", true, 200, "Connection established"},
      {"HTTP/1.0 407 Proxy Authentication Required\r", true, 407, "Proxy Authentication Required"},
      {"HTTP/1.1 204 ", true, 204, ""},
      {"HTTPS/1.1 200 OK", false, 0, "Response status line did not begin with 'HTTP/'."},
      {"HTTP/1.1", false, 0, "Premature end of status line while getting version number."},
      {"HTTP/1.1 200", false, 0, "Premature end of status line while getting status code."},
      {"HTTP/1.1 2x0 OK", false, 0, "Invalid data read while getting status code."},
  };
  for (const Case &c : cases) {
    // Set before each call so that a rejected line can be seen to leave the status at 0.
    int status = 0;
    char *reason = nullptr;
    char *message = nullptr;
    EXPECT_EQ(CnxParseHttpStatusLine(c.line, &status, &reason, &message), c.parses) << c.line;
    EXPECT_EQ(status, c.status) << c.line;
    EXPECT_STREQ(c.parses ? reason : message, c.text) << c.line;
    // Both are freed whatever the outcome, since free accepts the null pointer of the one that was
    // not set.
    free(reason);
    free(message);
  }
}

TEST_F(CnxReplyTest, APreviousClientTokenIsWipedBeforeItIsFreed) {
  // The service offers SSL, so a new token replaces the one of an earlier connection; its
  // THUMBPRINT reply is a refusal, which ends the exchange there.
  params_ = Cnx_AllocConnectParams();
  // The address is never dialled, because the connection gets one end of a socket pair below.
  Cnx_SetRemoteHost(params_, "127.0.0.1", 902, nullptr, "alice", "secret");
  const std::string old = "OldClientToken99";
  params_->remote.clientToken = strdup(old.c_str());
  // The watch has to be in place before the exchange, because the block is freed during it and
  // cannot be read afterwards.
  FreeWatch watch(params_->remote.clientToken, old.size());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both replies are queued in advance, as there is no second thread to answer. The client reads
  // the greeting, sends its request and then finds the refusal already waiting.
  const std::string replies =
      "220 Ostrel Authentication Daemon Version 1.10 , SSL Required , NFCSSL supported\r\n"
      "500 no thumbprint\r\n";
  ASSERT_EQ(write(pair[1], replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  connection_->liveFd = pair[0];
  EXPECT_FALSE(CnxAuthdProtoSecureConnect(params_, connection_, true, false));
  // Closed only after the exchange: the client also writes to this socket, and a write to a closed
  // peer would fail before the refusal was read.
  close(pair[1]);
  ASSERT_TRUE(watch.Freed());
  // All 16 bytes have to be zero at the moment of the free, not just the first one.
  EXPECT_EQ(watch.Contents(), std::string(old.size(), '\0'));
  EXPECT_NE(std::string(Cnx_GetClientToken(params_)), old);
}

/* ---- Password scrambling ---- */

TEST(CnxScrambleTest, XpasVectorsAndTheirReverse) {
  struct Case {
    const char *password;
    const char *scrambled;
  };
  // By hand: "abc" XOR ("RaD" with the top bits flipped) is b3 83 a7, in Base64 "s4On".
  const Case cases[] = {{"abc", "s4On"}, {"abcd", "s4OnjcTh"}, {"secret", "oYSnm6GV"}, {"", ""}};
  // Each password is scrambled and then restored with the same key, so the two functions are
  // checked against fixed results and against each other. Output comes in groups of four
  // characters: "abcd" needs 8, as many as the longer "secret", and an empty password stays empty
  // instead of becoming an error.
  for (const Case &c : cases) {
    char *scrambled = CnxScramblePassword(c.password, "RaDiDaZu");
    ASSERT_NE(scrambled, nullptr);
    EXPECT_STREQ(scrambled, c.scrambled);
    char *plain = CnxUnscramblePassword(scrambled, "RaDiDaZu");
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain, c.password);
    free(scrambled);
    free(plain);
  }
  // The reverse takes only whole groups of four characters from the Base64 alphabet. "abc" is too
  // short and "s4On=" too long, "s4O=" uses padding, which is not accepted, and "s4O!" has a
  // character outside the alphabet.
  for (const char *bad : {"abc", "s4O=", "s4O!", "s4On="}) {
    EXPECT_EQ(CnxUnscramblePassword(bad, "RaDiDaZu"), nullptr) << bad;
  }
}

TEST(CnxCapabilityTest, WordsAreMatchedWhole) {
  EXPECT_TRUE(CnxHasWord("220 x , SSL Required", "SSL"));
  EXPECT_TRUE(CnxHasWord("SSL", "SSL"));
  // A plain substring search would find SSL inside NFCSSL and take a service without the SSL
  // capability for one that has it. Letters or digits on either side therefore rule a match out.
  EXPECT_FALSE(CnxHasWord("220 x , NFCSSL supported", "SSL"));
  EXPECT_FALSE(CnxHasWord("220 x , SSLv3", "SSL"));
  EXPECT_TRUE(CnxHasWord("a, NFCSSL supported,b", "NFCSSL supported"));

  // One connection is used for all the greetings, which also shows that each one replaces the
  // recorded value: IPC after VNC gives 1, not the 3 that adding up would give.
  CnxConnection *connection = Cnx_NewConnection();
  struct Case {
    const char *text;
    // IPC counts 1 and VNC counts 2, so both together are 3. A greeting that names no display
    // protocol is taken as IPC.
    int protocol;
  } cases[] = {{"220 x", 1},
               {"220 x MKSDisplayProtocol:VNC", 2},
               {"220 x MKSDisplayProtocol:IPC", 1},
               {"220 x MKSDisplayProtocol:VNC IPC , SSL", 3}};
  for (const Case &c : cases) {
    CnxRecordCapabilities(connection, c.text);
    EXPECT_EQ(connection->mksDisplayProtocol, c.protocol) << c.text;
  }
  char words[64];
  CnxMksDisplayProtocolWords(3, words, sizeof words);
  // The words come in a fixed order, IPC first, whatever the order in the greeting was, and each
  // is followed by a space.
  EXPECT_STREQ(words, "MKSDisplayProtocol:IPC VNC ");
  Cnx_FreeConnection(connection);
}

/* ---- Whole exchanges with the service ---- */

TEST_F(CnxTest, LoginScramblesThePasswordAndNeverLogsIt) {
  AuthdDouble service(certificates, {});
  Remote(service.port());
  ASSERT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
  // The commands as the double received them. Their order is part of the protocol: the user, then
  // the scrambled password, and the service request only after the login.
  std::vector<std::string> lines = service.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "USER alice");
  EXPECT_EQ(lines[1], "XPAS oYSnm6GV");
  EXPECT_EQ(lines[2], "GLOBAL svc");
  EXPECT_TRUE(connection_->sslCapable);
  EXPECT_TRUE(connection_->zoxArgs);
  EXPECT_TRUE(connection_->soap);
  EXPECT_EQ(connection_->mksDisplayProtocol, 3);
  std::string logged = AllLogged();
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  // The scrambled form is kept out of the log as well, because anyone who knows the key can turn
  // it back into the password.
  EXPECT_EQ(logged.find("oYSnm6GV"), std::string::npos);
  // Taking the socket moves its ownership: the connection gives it out once, answers -1
  // afterwards, and the test has to close it. The non-blocking flag used during the exchange has
  // to be gone by then.
  int fd = Cnx_TakeSocket(connection_, true);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed over blocking";
  EXPECT_EQ(Cnx_TakeSocket(connection_, false), -1);
  close(fd);
}

TEST_F(CnxTest, TheServiceDecidesByItsRepliesAndGreeting) {
  // Expects the thumbprint of the certificate "self", which is not valid for this host. The pinned
  // thumbprint alone has to make that certificate acceptable.
  SSLVerifyParam selfTrusted;
  memset(&selfTrusted, 0, sizeof selfTrusted);
  std::string selfThumbprint = certificates->Thumbprint("self");
  snprintf(selfTrusted.expectedThumbprint, sizeof selfTrusted.expectedThumbprint, "%s",
           selfThumbprint.c_str());
  // Carries SSL only as part of NFCSSL, so a client that looked for the bare letters would go on
  // with a service that offers no encryption.
  const std::string plainGreeting =
      "220 Ostrel Authentication Daemon Version 1.10 , NFCSSL supported";
  struct Case {
    const char *what;
    AuthdDouble::Options options;
    const char *password;
    SSLVerifyParam *verify;
    int32_t error;
    const char *text;  // part of the error text
  };
  // Starts from the default options and applies one change, so that each case below shows just
  // what differs from a service that works.
  auto options = [](std::function<void(AuthdDouble::Options &)> change) {
    AuthdDouble::Options result;
    change(result);
    return result;
  };
  // Every refusal has its own error code. The version is checked before the login, and 1.11 is
  // refused by a client of 1.10 just as 2.0 is. A 200 reply is not enough for a grant: without the
  // word Connect it counts as an unexpected reply, while a 550 counts as a refused login.
  const Case cases[] = {
      {"right password", {}, "secret", nullptr, CNX_ERROR_NONE, ""},
      {"wrong password",
       {},
       "wrong",
       nullptr,
       CNX_ERROR_LOGIN,
       "Login (username/password) incorrect"},
      {"version too new", options([](auto &o) {
         o.greeting = "220 Ostrel Authentication Daemon Version 1.11 , SSL Required";
       }),
       "secret", nullptr, CNX_ERROR_VERSION,
       "ostrel-authd version (1.11 , SSL Required) does not match that of client (1.10)"},
      {"major version 2", options([](auto &o) {
         o.greeting = "220 Ostrel Authentication Daemon Version 2.0 , SSL Required";
       }),
       "secret", nullptr, CNX_ERROR_VERSION, "does not match"},
      {"no SSL word, only NFCSSL", options([&](auto &o) {
         o.greeting = plainGreeting;
         o.tls = false;
       }),
       "secret", nullptr, CNX_ERROR_VERSION, "SSL required"},
      {"login without password", options([](auto &o) { o.loginWithoutPassword = true; }), "secret",
       nullptr, CNX_ERROR_NONE, ""},
      {"grant without Connect", options([](auto &o) { o.serviceReply = "200 OK"; }), "secret",
       nullptr, CNX_ERROR_REPLY, "200 OK"},
      {"service refused", options([](auto &o) { o.serviceReply = "550 No access"; }), "secret",
       nullptr, CNX_ERROR_LOGIN, "550 No access"},
      {"certificate for another host", options([](auto &o) { o.certificate = "self"; }), "secret",
       nullptr, CNX_ERROR_CONNECT, "problems"},
      {"another host's certificate with its thumbprint",
       options([](auto &o) { o.certificate = "self"; }), "secret", &selfTrusted, CNX_ERROR_NONE,
       ""},
      {"multi-line greeting", options([](auto &o) {
         // Skips the four characters "220 " of the normal greeting and puts "220-" in their place,
         // which turns it into the first line of a longer reply.
         o.greeting = std::string("220-") + (AuthdDouble::kGreeting + 4) + "\r\n220 more";
       }),
       "secret", nullptr, CNX_ERROR_REPLY, "Multi-line greeting"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own service, connection and parameters, so neither an error nor a token
    // can carry over to the next.
    AuthdDouble service(certificates, c.options);
    CnxConnection *connection = Cnx_NewConnection();
    CnxConnectParams *params = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params, "127.0.0.1", service.port(), c.verify, "alice", c.password);
    Cnx_SetNamedService(params, "svc");
    EXPECT_EQ(Cnx_Connect(params, connection), c.error == CNX_ERROR_NONE);
    EXPECT_EQ(Cnx_GetErrorCode(connection), c.error);
    // An empty expected text is found in anything, so this check says nothing more for the cases
    // that succeed.
    EXPECT_NE(std::string(Cnx_GetErrorText(connection)).find(c.text), std::string::npos)
        << Cnx_GetErrorText(connection);
    if (c.options.loginWithoutPassword) {
      // When the service accepts the user name alone, the password must not be sent at all, in
      // either form.
      for (const std::string &line : service.Lines()) {
        EXPECT_NE(line.substr(0, 4), "XPAS");
        EXPECT_NE(line.substr(0, 4), "PASS");
      }
    }
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
  }
}

TEST_F(CnxTest, AMissingUserFailsBeforeAnyTraffic) {
  AuthdDouble::Options options;
  // The double is told to expect no client, because the missing name has to be noticed before a
  // socket is opened.
  options.connections = 0;
  AuthdDouble service(certificates, options);
  Remote(service.port(), nullptr, nullptr);
  EXPECT_FALSE(Cnx_Connect(params_, connection_));
  EXPECT_EQ(Cnx_GetErrorCode(connection_), CNX_ERROR_CREDENTIALS);
  EXPECT_STREQ(Cnx_GetErrorText(connection_), "Must specify username and password");
  EXPECT_EQ(service.ConnectionsServed(), 0);
}

TEST_F(CnxTest, ASilentServiceTimesOut) {
  Cnx_SetReadTimeout(300);
  AuthdDouble::Options options;
  // The service accepts the connection but never greets, so the wait for the first reply has to
  // end by itself.
  options.silent = true;
  AuthdDouble service(certificates, options);
  Remote(service.port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Cnx_Connect(params_, connection_));
  // The time-out set, not the default of a minute: half of that is a margin no load crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Cnx_GetErrorCode(connection_), CNX_ERROR_IO);
}

TEST_F(CnxTest, ATicketReplyLogsInAgainWithTheTicket) {
  AuthdDouble::Options options;
  // Two connections are expected. The first service request is answered with a ticket that names a
  // host and a port, and the client has to connect there and ask again; here both lead back to the
  // same double.
  options.connections = 2;
  options.firstServiceReplies = {"630 Ticket tkt-1,127.0.0.1,<port>"};
  options.serviceReply = "200 Connect vm";
  AuthdDouble service(certificates, options);
  params_ = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params_, "127.0.0.1", service.port(), nullptr, "alice", "secret");
  // The space in the path has to arrive as %20, because spaces separate the arguments of the
  // request. The last number appears in it as "id:7".
  Cnx_SetVMService(params_, "/vms/a b.vmx", "zox-gelm", true, false, false, 7);
  ASSERT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
  EXPECT_EQ(service.ConnectionsServed(), 2);
  // On the second connection the ticket takes the place of both the user name and the password, so
  // it is scrambled like a password too.
  char *ticketScrambled = CnxScramblePassword("tkt-1", "RaDiDaZu");
  // Requests keep the space after their word when they have no argument (no token is sent to
  // this service), and the argument list of CONNECT_ARGV ends with one.
  std::vector<std::string> expected = {"USER alice",
                                       "XPAS oYSnm6GV",
                                       "BANNER ",
                                       "THUMBPRINT ",
                                       "CONNECT_ARGV /vms/a%20b.vmx zox-gelm,id:7 ",
                                       "USER tkt-1",
                                       "XPAS " + std::string(ticketScrambled),
                                       "BANNER ",
                                       "THUMBPRINT ",
                                       "CONNECT_ARGV /vms/a%20b.vmx zox-gelm,id:7 "};
  free(ticketScrambled);
  std::vector<std::string> lines = service.Lines();
  // Comparing the whole list also shows that nothing is sent twice and that the second login no
  // longer carries the name alice.
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(AllLogged().find("Connection has ticket.  Reconnecting") != std::string::npos);
}

TEST_F(CnxTest, AServiceConnectionIsVerifiedByTheThumbprintTheServiceSent) {
  AuthdDouble::Options options;
  // After granting the request, the service starts a TLS handshake of its own on the same
  // connection, and the client has to check that second peer as well.
  options.tlsService = true;
  options.body = [](SSLSocket *socket) { authd_double::WriteLine(socket, "hello client"); };
  AuthdDouble service(certificates, options);
  params_ = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params_, "127.0.0.1", service.port(), nullptr, "alice", "secret");
  Cnx_SetHostAgentService(params_, "nfc-agent");
  SSLSocket *socket = nullptr;
  ASSERT_EQ(CnxConnectService(params_, connection_, &socket), CNX_ERROR_NONE)
      << Cnx_GetErrorText(connection_);
  ASSERT_NE(socket, nullptr);
  SSLVerifyParam server;
  // The expected thumbprint was not given by the caller but came from the service during the
  // login. The result shows that the certificate was accepted on the strength of that thumbprint.
  ASSERT_TRUE(Cnx_GetServerVerifyParam(connection_, &server));
  EXPECT_EQ(std::string(server.expectedThumbprint), service.Thumbprint());
  EXPECT_EQ(server.result, SSL_VERIFY_RESULT_THUMBPRINT);

  std::string received;
  char buffer[64];
  // The socket may have nothing to read yet, so a read that returns no data is tried again. With
  // waits of 100 ms, the 1200 rounds end the loop after about two minutes if the line never comes.
  for (int i = 0; i < 1200 && received.find('\n') == std::string::npos; i++) {
    struct pollfd wait = {SSL_GetFd(socket), POLLIN, 0};
    // Bytes that the TLS layer has already decrypted do not make the descriptor readable, so
    // polling while some are pending would be a needless wait.
    if (SSL_Pending(socket) == 0) {
      poll(&wait, 1, 100);
    }
    ssize_t n = SSL_Read(socket, buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(received, "hello client\r\n");
  SSL_Close(socket);

  std::string token = Cnx_GetClientToken(params_);
  EXPECT_EQ(token.size(), 16u);
  std::vector<std::string> lines = service.Lines();
  // At least six lines are needed before the fixed positions below can be read. The first three
  // are the user, the password and the banner.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "THUMBPRINT " + token);
  EXPECT_EQ(lines[4], "CONNECT_TIRN nfc-agent");
  // The client repeats the token inside the new TLS session, so the service can tell that it is
  // the same client that sent it with THUMBPRINT.
  EXPECT_EQ(lines[5], "token " + token) << "the token follows the service's handshake";
}

TEST_F(CnxTest, AProxiedSessionSendsItsTicketAndReadsOneReply) {
  AuthdDouble::Options options;
  options.tlsService = true;
  options.body = [](SSLSocket *socket) { authd_double::WriteLine(socket, "proxied"); };
  AuthdDouble service(certificates, options);
  SSLSocket *socket = nullptr;
  // One call opens the connection, presents the ticket and hands back the socket. The caller gets
  // no connection object and only has to close the socket.
  ASSERT_EQ(
      Cnx_ConnectProxiedService("127.0.0.1", service.port(), nullptr, "nfc", "tkt-9", &socket),
      CNX_ERROR_NONE);
  std::vector<std::string> expected = {"SESSION tkt-9", "PROXY nfc"};
  EXPECT_EQ(service.Lines(), expected);
  SSL_Close(socket);

  // These parameters name a service but no host, which has to give an error instead of an attempt
  // with an empty address.
  CnxConnection *unset = Cnx_NewConnection();
  CnxConnectParams *params = Cnx_AllocConnectParams();
  Cnx_SetNamedService(params, "svc");
  EXPECT_FALSE(Cnx_Connect(params, unset)) << "no host: nothing is started";
  EXPECT_EQ(Cnx_GetErrorCode(unset), CNX_ERROR_CONNECT);
  Cnx_FreeConnection(unset);
  Cnx_FreeConnectParams(params);
}

/* A session ticket is a credential of its own: the proxied service needs no user name. */
TEST_F(CnxTest, AProxiedServiceWithATicketConnectsWithoutAUser) {
  {
    AuthdDouble service(certificates, {});
    params_ = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params_, "127.0.0.1", service.port(), nullptr, nullptr, nullptr);
    Cnx_SetProxiedService(params_, "nfcssl", "tkt-3");
    ASSERT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
    // SESSION takes the place of USER and XPAS, so the ticket is sent as it is and no login
    // precedes it.
    std::vector<std::string> expected = {"SESSION tkt-3", "PROXY nfcssl"};
    EXPECT_EQ(service.Lines(), expected);
    // A success must leave no cause behind, or a caller could show an old failure.
    EXPECT_EQ(Cnx_GetLastFailureCause(), nullptr);
  }
  // Without the ticket nothing stands in for the user: refused before any traffic.
  AuthdDouble::Options options;
  options.connections = 0;
  AuthdDouble service(certificates, options);
  CnxConnectParams *params = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params, "127.0.0.1", service.port(), nullptr, nullptr, nullptr);
  Cnx_SetProxiedService(params, "nfcssl", nullptr);
  CnxConnection *connection = Cnx_NewConnection();
  EXPECT_FALSE(Cnx_Connect(params, connection));
  EXPECT_EQ(Cnx_GetErrorCode(connection), CNX_ERROR_CREDENTIALS);
  EXPECT_EQ(service.ConnectionsServed(), 0);
  Cnx_FreeConnection(connection);
  Cnx_FreeConnectParams(params);
}

/* Every failure leaves one line that says why, for the user; the password is never in it. */
TEST_F(CnxTest, AFailedConnectionLeavesItsCauseInOneLine) {
  // The thumbprint of the certificate "server". In the case that uses it the service shows "self",
  // so the pinned value and the real one differ.
  SSLVerifyParam serverExpected;
  memset(&serverExpected, 0, sizeof serverExpected);
  snprintf(serverExpected.expectedThumbprint, sizeof serverExpected.expectedThumbprint, "%s",
           certificates->Thumbprint("server").c_str());
  // Listening for a moment yields a port number that was free just now; once the socket is closed,
  // a connection to it is refused.
  int closedPort = 0;
  close(loopback::Listen(&closedPort));  // nobody listens there
  auto options = [](std::function<void(AuthdDouble::Options &)> change) {
    AuthdDouble::Options result;
    change(result);
    return result;
  };
  struct Case {
    const char *what;
    AuthdDouble::Options options;
    const char *password;
    SSLVerifyParam *verify;
    bool closed;                   // connect to a port nobody listens on
    const char *cause;             // "<port>" stands for the port; NULL: no cause (success)
    const char *ticket = nullptr;  // set: a proxied session on this ticket, not a named service
  };
  // Several replies contain the word "secret" or other text from the service. The expected
  // sentences are fixed and hold at most the address, so what a service says cannot reach the user
  // through them. The working case stands last to show that a success clears the cause left by the
  // failures before it.
  const Case cases[] = {
      {"wrong password", {}, "wrong-pw", nullptr, false, "Login incorrect"},
      {"refused port", {}, "secret", nullptr, true, "Connection refused by 127.0.0.1:<port>"},
      {"thumbprint mismatch", options([](auto &o) { o.certificate = "self"; }), "secret",
       &serverExpected, false, "The host's certificate does not match the expected thumbprint"},
      {"certificate for another host", options([](auto &o) { o.certificate = "self"; }), "secret",
       nullptr, false, "The host's certificate could not be verified"},
      {"other version", options([](auto &o) {
         o.greeting = "220 Ostrel Authentication Daemon Version 2.0 , SSL Required";
       }),
       "secret", nullptr, false, "The service at 127.0.0.1:<port> speaks another protocol version"},
      {"no encryption", options([](auto &o) {
         o.greeting = "220 Ostrel Authentication Daemon Version 1.10 , NFCSSL supported";
         o.tls = false;
       }),
       "secret", nullptr, false, "The service at 127.0.0.1:<port> offers no encryption"},
      {"service refused", options([](auto &o) { o.serviceReply = "550 No access for secret"; }),
       "secret", nullptr, false, "Access refused by the service at 127.0.0.1:<port>"},
      {"proxy refused on a ticket",
       options([](auto &o) { o.serviceReply = "550 No access for t"; }), nullptr, nullptr, false,
       "Access refused by the service at 127.0.0.1:<port>", "tkt-5"},
      {"proxy answered otherwise", options([](auto &o) { o.serviceReply = "500 What secret"; }),
       nullptr, nullptr, false, "The connection to the service at 127.0.0.1:<port> failed",
       "tkt-5"},
      {"unexpected grant", options([](auto &o) { o.serviceReply = "200 OK secret"; }), "secret",
       nullptr, false, "The connection to the service at 127.0.0.1:<port> failed"},
      {"right password", {}, "secret", nullptr, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AuthdDouble::Options serviceOptions = c.options;
    // The double is still built for this case but waits for nobody, since the client is sent to
    // the closed port.
    if (c.closed) {
      serviceOptions.connections = 0;
    }
    AuthdDouble service(certificates, serviceOptions);
    int port = c.closed ? closedPort : service.port();
    CnxConnection *connection = Cnx_NewConnection();
    CnxConnectParams *params = Cnx_AllocConnectParams();
    // A ticket case passes neither a user nor a password, so the ticket is the only credential
    // that could leak.
    if (c.ticket != nullptr) {
      Cnx_SetRemoteHost(params, "127.0.0.1", port, c.verify, nullptr, nullptr);
      Cnx_SetProxiedService(params, "nfcssl", c.ticket);
    } else {
      Cnx_SetRemoteHost(params, "127.0.0.1", port, c.verify, "alice", c.password);
      Cnx_SetNamedService(params, "svc");
    }
    EXPECT_EQ(Cnx_Connect(params, connection), c.cause == nullptr) << Cnx_GetErrorText(connection);
    // Asked for without naming a connection, so it tells of the latest attempt and has to be read
    // before another one starts.
    const char *cause = Cnx_GetLastFailureCause();
    if (c.cause == nullptr) {
      EXPECT_EQ(cause, nullptr) << cause;
    } else {
      std::string expected = c.cause;
      // The port differs from run to run, so it is filled in here; 6 is the length of "<port>".
      size_t at = expected.find("<port>");
      if (at != std::string::npos) {
        expected.replace(at, 6, std::to_string(port));
      }
      // Fatal, because building a string from a null pointer on the next line would crash the
      // whole test program.
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(std::string(cause), expected);
      for (const char *secret : {c.password, c.ticket}) {  // neither password nor ticket shows
        if (secret != nullptr) {
          EXPECT_EQ(std::string(cause).find(secret), std::string::npos);
        }
      }
      // Checked for every failure, including those on a ticket, because the service may put the
      // word into its reply even when the client never sent it.
      EXPECT_EQ(std::string(cause).find("secret"), std::string::npos);
    }
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
  }
}

/* The one-call form of a named service: a logged-in, granted connection handed over as a socket
 * that speaks TLS when the service does; a refused login hands over nothing. */
TEST_F(CnxTest, ANamedServiceInOneCall) {
  struct Case {
    const char *what;
    const char *password;
    int32_t error;
  } cases[] = {{"granted", "secret", CNX_ERROR_NONE}, {"wrong password", "wrong", CNX_ERROR_LOGIN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AuthdDouble::Options options;
    // Makes the service speak TLS after the grant, so the socket handed over has to have finished
    // that handshake too.
    options.tlsService = true;
    options.body = [](SSLSocket *socket) { authd_double::WriteLine(socket, "named"); };
    AuthdDouble service(certificates, options);
    SSLSocket *socket = nullptr;
    EXPECT_EQ(Cnx_ConnectNamedService("127.0.0.1", service.port(), nullptr, "alice", c.password,
                                      "svc", &socket),
              c.error);
    std::vector<std::string> lines = service.Lines();
    // A refused login ends after the user and the password, so two lines are all that both cases
    // have in common.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "USER alice");
    if (c.error != CNX_ERROR_NONE) {
      EXPECT_EQ(socket, nullptr);
      // Nothing was handed over, so there is no socket to close and no service request to look
      // for.
      continue;
    }
    ASSERT_NE(socket, nullptr);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string &line) {
                             // Compares the last four characters with " svc". The command word
                             // before the name is left open, but something has to stand there.
                             return line.size() > 4 &&
                                    line.compare(line.size() - 4, 4, " svc") == 0;
                           }),
              lines.end())
        << "the service is asked for by its name";
    SSL_Close(socket);
  }
}

/* A ticket service only opens the connection: nothing is sent, and the open descriptor is the
 * caller's to take. */
TEST_F(CnxTest, ATicketServiceOnlyConnects) {
  AuthdDouble::Options options;
  options.tls = false;
  // With neither a greeting nor TLS from the service, the connection can succeed only if the
  // client does not wait for a first line.
  options.silent = true;
  AuthdDouble service(certificates, options);
  params_ = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params_, "127.0.0.1", service.port(), nullptr, "alice", "secret");
  Cnx_SetTicketService(params_, "extra words");
  ASSERT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
  int fd = Cnx_TakeSocket(connection_, true);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(Cnx_TakeSocket(connection_, false), -1) << "taken once";
  // The check above is not fatal, so a missing descriptor can get this far and must not be closed.
  if (fd >= 0) {
    close(fd);
  }
  // The user and password given above must not go out, although the parameters contain them.
  EXPECT_TRUE(service.Lines().empty());
}

TEST_F(CnxTest, TheXpasKeyIsASetting) {
  char pattern[] = "/tmp/cnxPrefs.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // HOME points to an empty private directory before the preferences are loaded, so the settings
  // of whoever runs the tests play no part.
  setenv("HOME", pattern, 1);
  ASSERT_TRUE(Preference_Define("authd.xpasKey=OtherKey", false));
  ASSERT_TRUE(Preference_InitDefault());
  AuthdDouble::Options options;
  // The double unscrambles with this key, so the login succeeds only if the client scrambled with
  // the one from the preference and not with its default.
  options.xpasKey = "OtherKey";
  {
    AuthdDouble service(certificates, options);
    Remote(service.port());
    EXPECT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
  }
  // Drops the preferences again, so that the other key does not spoil the logins of later tests.
  Preference_Exit();
  std::filesystem::remove_all(pattern);
}

/* ---- Proxies ---- */

TEST_F(CnxTest, AProxyTunnelsToTheServiceOrExplainsItsRefusal) {
  struct Case {
    const char *status;
    const char *bypass;
    bool connects;
    bool throughProxy;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", nullptr, true, true},
      {"HTTP/1.1 407 Proxy Authentication Required", nullptr, false, true},
      {"HTTP/1.1 407 Proxy Authentication Required", " , other.example, 0.0.1 ", true, false},
      {"HTTP/1.1 407 Proxy Authentication Required", " , other.example", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.status) + " bypass " + (c.bypass ? c.bypass : "none"));
    AuthdDouble::Options options;
    // When the proxy refuses, the service must see no client at all: there is no falling back to a
    // direct connection.
    options.connections = c.connects ? 1 : 0;
    AuthdDouble service(certificates, options);
    ProxyDouble proxy(c.status);
    CnxConnection *connection = Cnx_NewConnection();
    CnxConnectParams *params = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params, "127.0.0.1", service.port(), nullptr, "alice", "secret");
    Cnx_SetNamedService(params, "svc");
    Cnx_SetProxy(params, "127.0.0.1", proxy.port(), c.bypass);
    EXPECT_EQ(Cnx_Connect(params, connection), c.connects) << Cnx_GetErrorText(connection);
    if (!c.connects) {
      EXPECT_EQ(Cnx_GetErrorCode(connection), CNX_ERROR_PROXY);
      // The error names the proxy and its port, not the service, and repeats the status code and
      // reason that the proxy gave.
      EXPECT_EQ(std::string(Cnx_GetErrorText(connection)),
                "Failed to connect to proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                    ".  Error 407: Proxy Authentication Required.");
    }
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
    if (c.throughProxy) {
      // The request line carries the host and the port, the Host header the host alone, and the
      // blank line ends the request. It is read only in cases where the proxy should have been
      // contacted.
      EXPECT_EQ(proxy.Request(), "CONNECT 127.0.0.1:" + std::to_string(service.port()) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    EXPECT_EQ(proxy.Contacted(), c.throughProxy);
  }
}

TEST_F(CnxTest, TheProxyEnvironmentSteersOnlyAProgramThatIsNotSetuid) {
  // The connection succeeds in both rounds, through the tunnel or directly, so only the contact
  // with the proxy tells them apart. A set-uid program must not let the environment of its caller
  // choose the way its traffic takes.
  for (bool setuid : {false, true}) {
    SCOPED_TRACE(setuid ? "set-uid" : "plain");
    // Comes first in each round, so that what the process remembers from the round before cannot
    // decide this one.
    CnxResetProcessState();
    CnxSetPretendSetuid(setuid);
    AuthdDouble service(certificates, {});
    ProxyDouble proxy("HTTP/1.1 200 Connection established");
    // Can be set only once the proxy double exists, because its port is not known earlier.
    setenv("OSTREL_HTTPSPROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    CnxConnection *connection = Cnx_NewConnection();
    CnxConnectParams *params = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params, "127.0.0.1", service.port(), nullptr, "alice", "secret");
    Cnx_SetNamedService(params, "svc");
    EXPECT_TRUE(Cnx_Connect(params, connection)) << Cnx_GetErrorText(connection);
    EXPECT_EQ(proxy.Contacted(), !setuid);
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
    unsetenv("OSTREL_HTTPSPROXY");
  }
}

TEST_F(CnxTest, TunnelModeTakesPort443OnlyForTheExactValueAndNotWhenSetuid) {
  struct Case {
    const char *value;
    bool setuid;
    bool port443;
  };
  // Tunnel mode is switched on by the text "1" and nothing else. "10" shows that the beginning of
  // the value is not enough, "true" that other words do not count, and the last case that set-uid
  // overrides even the right value.
  const Case cases[] = {
      {"1", false, true}, {"10", false, false}, {"true", false, false}, {"1", true, false}};
  // The connection is meant to fail, and the log then tells which port was tried. For the first
  // case, port 443 of the machine running the tests has to be unused as well.
  int port;
  int closed = loopback::Listen(&port);
  close(closed);  // nothing listens on this port
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.setuid ? " set-uid" : ""));
    CnxResetProcessState();
    CnxSetPretendSetuid(c.setuid);
    setenv("OSTREL_HTTPSTUNNEL_MKS", c.value, 1);
    CnxConnection *connection = Cnx_NewConnection();
    CnxConnectParams *params = Cnx_AllocConnectParams();
    Cnx_SetRemoteHost(params, "127.0.0.1", port, nullptr, "alice", "secret");
    Cnx_SetNamedService(params, "svc");
    EXPECT_FALSE(Cnx_Connect(params, connection));
    std::string expected = "127.0.0.1:" + std::to_string(c.port443 ? 443 : port);
    EXPECT_NE(AllLogged().find("Cannot connect to server " + expected), std::string::npos)
        << AllLogged();
    // Two or more cases expect the same log line, so without clearing the log one of them could
    // pass on the line of another.
    log_->Clear();
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
  }
  unsetenv("OSTREL_HTTPSTUNNEL_MKS");
}

/* ---- The local daemon ---- */

class CnxLocalDaemonTest : public CnxTest {
 protected:
  void SetUp() override {
    CnxTest::SetUp();
    // A skip only returns from this SetUp. TearDown still runs, and finds dir_ empty.
    if (geteuid() != 0) {
      GTEST_SKIP() << "the daemon must belong to root";
    }
    char pattern[] = "/tmp/cnxDaemon.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    daemon_ = dir_ + "/ostrel-authd";
    // A small shell script plays the daemon. It first writes its arguments to a file beside
    // itself, which is also the proof that it ran, then greets and answers line by line: a GLOBAL
    // request is granted, anything else gets a 500. It ends when the client closes the connection.
    std::ofstream(daemon_) << "#!/bin/sh\n"
                              "printf '%s ' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                              "printf '220 Ostrel Authentication Daemon Version 1.10 local\\r\\n'\n"
                              "while read -r line; do\n"
                              "  case \"$line\" in\n"
                              "    GLOBAL*) printf '200 Connect local\\r\\n' ;;\n"
                              "    *) printf '500 Unknown\\r\\n' ;;\n"
                              "  esac\n"
                              "done\n";
    // Owned by root, as the test runs as root, and writable by nobody else, which is what the
    // client demands of a daemon it starts.
    chmod(daemon_.c_str(), 0755);
    setenv("HOME", dir_.c_str(), 1);
    // The path to the script is defined before initialisation, so that the client starts this file
    // and not an installed daemon.
    ASSERT_TRUE(Preference_Define(("authd.fullpath=" + daemon_).c_str(), false));
    ASSERT_TRUE(Preference_InitDefault());
  }
  void TearDown() override {
    Preference_Exit();
    // dir_ is still empty when the test was skipped or the directory could not be made, and then
    // there is nothing to remove.
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
    CnxTest::TearDown();
  }
  std::string dir_;
  std::string daemon_;
};

TEST_F(CnxLocalDaemonTest, ARootOwnedDaemonIsStartedAndSpokenTo) {
  // Without a host the parameters mean the local daemon, which the client starts itself instead of
  // opening a network connection.
  params_ = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, nullptr, "svc");
  ASSERT_TRUE(Cnx_Connect(params_, connection_)) << Cnx_GetErrorText(connection_);
  int fd = Cnx_TakeSocket(connection_, true);
  ASSERT_GE(fd, 0);
  // The script does not know this command, so its 500 reply proves that the descriptor really
  // leads to the running script.
  ASSERT_EQ(write(fd, "PING \r\n", 7), 7);
  // Filled with zeros and read one byte short, so the text stays terminated whatever length
  // arrives.
  char reply[32] = {};
  struct pollfd wait = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1);
  EXPECT_GT(read(fd, reply, sizeof reply - 1), 0);
  EXPECT_STREQ(reply, "500 Unknown\r\n");
  close(fd);
  // The script puts a space after each argument, so this stands for exactly two: "-n" and "-p".
  EXPECT_EQ(ReadFile(dir_ + "/arguments"), "-n -p ");
}

TEST_F(CnxLocalDaemonTest, ADaemonOthersCanChangeIsNotStarted) {
  struct Case {
    const char *what;
    uid_t owner;
    mode_t fileMode;
    mode_t dirMode;
  };
  // Each case breaks one condition and keeps the other two right, so the refusal can have only
  // that cause. A directory open to all is as bad as a writable file, because the file in it could
  // be replaced.
  const Case cases[] = {
      {"owned by another user", 65534, 0755, 0700},
      {"writable by others", 0, 0757, 0700},
      {"in a directory others can write", 0, 0755, 0777},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CnxResetProcessState();
    // Owner, file mode and directory mode are all set in each round, which also undoes what the
    // round before had broken.
    ASSERT_EQ(chown(daemon_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(daemon_.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.dirMode), 0);
    CnxConnectParams *params = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr, nullptr, "svc");
    CnxConnection *connection = Cnx_NewConnection();
    EXPECT_FALSE(Cnx_Connect(params, connection));
    EXPECT_EQ(Cnx_GetErrorCode(connection), CNX_ERROR_LOCAL_DAEMON);
    EXPECT_STREQ(Cnx_GetErrorText(connection), "Could not locate ostrel-authd executable.");
    // Writing this file is the first thing the script does, so its absence shows that the daemon
    // was never started, not merely that it was turned away later.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/arguments"));
    Cnx_FreeConnection(connection);
    Cnx_FreeConnectParams(params);
    // Closes the directory to others again before the next case and the clean-up.
    chmod(dir_.c_str(), 0700);
  }
}

}  // namespace
