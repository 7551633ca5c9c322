/*
 * The NBD client: connection strings, texts, and the plain protocol against a server double
 * (directly and handed over by the authorization-service double).
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "logCollector.h"
#include "loopback.h"
#include "nbdClient.h"
#include "nbdServerDouble.h"
#include "tlsTestFixture.h"

namespace {

/* ---- Connection strings ---- */

struct ParseCase {
  // The form is an optional scheme, the disk path, "@", the host, ":" and the port, then
  // "?user/password" or "!ticket". The scheme is matched without regard to case, and an IPv6 host
  // stands in square brackets that are not part of the result.
  const char *text;
  NBDError result;
  // Follows from the scheme: 0 for none, 1 authd, 2 tirn-nfc, 3 ha-nfc, 4 tirn-nfcssl, 5
  // ha-nfcssl. Only kind 0 appears here without a user or ticket; authd without either is refused.
  uint32_t kind;
  const char *diskPath;
  const char *host;
  // Read in C notation, so "0x386" is 902 and "010" is octal 8.
  int port;
  const char *user;    // NULL: no "?" part
  // A password runs from the first "/" after the user to the end of the string, whatever it holds:
  // "u/p/w?x!y" gives user "u" and password "p/w?x!y".
  const char *secret;  // password or ticket
  const char *logged;  // the message that a failure logs
};

class NbdParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NbdParseTest, TakesTheStringApart) {
  const ParseCase &c = GetParam();
  // Collecting starts before the parse so that the message of a failure is caught.
  LogCollector log;
  NbdConnectionParts parts;
  ASSERT_EQ(NbdParseConnectionString(c.text, &parts), c.result) << c.text;
  // A refused string is judged by its result and its message alone. The parts are not looked at,
  // and the empty values in those rows are only fillers.
  if (c.result != NBD_ERR_SUCCESS) {
    EXPECT_TRUE(log.Has(c.logged)) << log.All();
    return;
  }
  EXPECT_EQ(parts.kind, c.kind);
  EXPECT_STREQ(parts.diskPath, c.diskPath);
  EXPECT_STREQ(parts.host, c.host);
  EXPECT_EQ(parts.port, c.port);
  EXPECT_EQ(parts.hasUser, c.user != nullptr);
  if (c.user != nullptr) {
    EXPECT_STREQ(parts.user, c.user);
  }
  // User and ticket share one secret field, so a secret is expected exactly when one of the two
  // flags is set.
  EXPECT_EQ(parts.hasUser || parts.hasTicket, c.secret != nullptr);
  if (c.secret != nullptr) {
    EXPECT_STREQ(parts.secret, c.secret);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strings, NbdParseTest,
    ::testing::Values(
        ParseCase{"ha-nfc://[ds1] vm/d.plax@[fe80::1]:902!tk-42", NBD_ERR_SUCCESS, 3,
                  "[ds1] vm/d.plax", "fe80::1", 902, nullptr, "tk-42", nullptr},
        ParseCase{"HA-NFCSSL://[ds1] vm/d.plax@[fe80::1]:902?root/pw", NBD_ERR_SUCCESS, 5,
                  "[ds1] vm/d.plax", "fe80::1", 902, "root", "pw", nullptr},
        ParseCase{"disk.plax@host.test:4000", NBD_ERR_SUCCESS, 0, "disk.plax", "host.test", 4000,
                  nullptr, nullptr, nullptr},
        ParseCase{"authd://disk@host:902!t", NBD_ERR_SUCCESS, 1, "disk", "host", 902, nullptr, "t",
                  nullptr},
        ParseCase{"tirn-nfc://d@h:1?u/p", NBD_ERR_SUCCESS, 2, "d", "h", 1, "u", "p", nullptr},
        ParseCase{"tirn-nfcssl://d@h:1?u/p", NBD_ERR_SUCCESS, 4, "d", "h", 1, "u", "p", nullptr},
        ParseCase{"ha-nfc://d@h:0x386?u/p/w?x!y", NBD_ERR_SUCCESS, 3, "d", "h", 902, "u", "p/w?x!y",
                  nullptr},
        ParseCase{"ha-nfc://d@h:010?u/p", NBD_ERR_SUCCESS, 3, "d", "h", 8, "u", "p", nullptr},
        ParseCase{"authd://disk@host:902", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr, nullptr,
                  "connection string must provide either a username or ticketed session Id"},
        ParseCase{"ha-nfc://d@[fe80::1]902!t", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr,
                  nullptr, "Failed to get port"},
        ParseCase{"ha-nfc://d@[fe80::1:902!t", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr,
                  nullptr, "Malformed hostname"},
        ParseCase{"ha-nfc://disk-only", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr, nullptr,
                  "Failed to get hostname"},
        ParseCase{"ha-nfc://d@", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr, nullptr,
                  "Failed to get hostname"},
        ParseCase{"d@host", NBD_ERR_MALFORMED_NAME, 0, "", "", 0, nullptr, nullptr,
                  "Failed to get port"},
        ParseCase{"ha-nfc://d@h:902?user-without-password", NBD_ERR_MALFORMED_NAME, 0, "", "", 0,
                  nullptr, nullptr, "Failed to get password"}));

TEST(NbdConnectionString, TooLongIsRefused) {
  // The form is correct, so the length alone is the cause of the refusal.
  std::string text = "ha-nfc://" + std::string(1100, 'd') + "@h:1?u/p";
  NbdConnectionParts parts;
  EXPECT_EQ(NbdParseConnectionString(text.c_str(), &parts), NBD_ERR_MALFORMED_NAME);
}

TEST(NbdConnectionString, LogCopyHidesPasswordAndTicket) {
  // The copy ends where the credentials begin. In the first row that is the "?", not the "!"
  // inside the password. The colons of an IPv6 host do not cut it short, and the scheme keeps its
  // capitals.
  struct {
    const char *text;
    const char *shown;
  } cases[] = {
      {"ha-nfc://d@h:902?root/se!cret", "ha-nfc://d@h:902"},
      {"AUTHD://d@[::1]:902!ticket", "AUTHD://d@[::1]:902"},
      {"plain@h:902", "plain@h:902"},
  };
  for (const auto &c : cases) {
    // The copy is allocated for the caller, who has to free it.
    char *shown = NbdConnectionStringForLog(c.text);
    EXPECT_STREQ(shown, c.shown);
    free(shown);
  }
}

TEST(NbdConnectionString, OpenNeverLogsTheSecret) {
  int port = 0;
  // Listening and closing yields a port number that was free a moment ago.
  int fd = loopback::Listen(&port);
  close(fd);  // nobody listens there: the connection is refused at once
  LogCollector log;
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  std::string text = "authd://disk@127.0.0.1:" + std::to_string(port) + "?root/TopSecret1";
  EXPECT_EQ(NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error), NBD_ERR_NETWORK_CONNECT);
  EXPECT_EQ(context, nullptr);
  // The address has to appear, so the test cannot pass merely because nothing was logged.
  EXPECT_TRUE(log.Has("NBD_ClientOpen: attempting to create connection to authd://disk@127.0.0.1:"))
      << log.All();
  EXPECT_FALSE(log.Has("TopSecret1")) << log.All();
}

TEST(NbdConnectionString, AMalformedStringNeverLogsItsSecret) {
  // The first is well formed (its open is refused by nobody listening); the others fail to
  // parse, each at another step, with the secret where a ":" or no host would have hidden it.
  int port = 0;
  int fd = loopback::Listen(&port);
  close(fd);
  const std::string secret = "S3cr3tWord";
  // The shapes differ in what goes wrong before the secret: a port that is missing, not a number
  // or above 65535, no "@" at all, a bracket left open, or a text that is too long. In some of
  // them the secret follows a ":", where a port might be looked for.
  const std::string strings[] = {
      "authd://disk@127.0.0.1:" + std::to_string(port) + "?root/" + secret,
      "ha-nfc://disk@host?user/pw:" + secret,
      "tirn-nfc://disk@host!ticket:" + secret,
      "disk@host?user/" + secret,
      "host?user/" + secret,
      "host!" + secret,
      "ha-nfc://no-host-part?u/" + secret,
      "ha-nfc://d@[::1?u/" + secret,
      "ha-nfc://d@h:99999?u/" + secret,
      "ha-nfc://d@h:x?" + secret,
      "authd://d@h!" + secret,
      "ha-nfc://" + std::string(1100, 'd') + "@h:1?u/" + secret,
  };
  for (const std::string &text : strings) {
    // Cut to 60 characters because one of the strings has over 1100.
    SCOPED_TRACE(text.substr(0, 60));
    // A new collector for each string, so that the attempt message of an earlier one cannot
    // satisfy the check below.
    LogCollector log;
    NBD_Context *context = nullptr;
    NbdOpenInfo info{};
    DivuVovError error = 0;
    // The codes differ, as the first string fails to connect and the others to parse. It only
    // matters that each fails and leaves no context.
    EXPECT_NE(NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS);
    EXPECT_EQ(context, nullptr);
    // The attempt is logged even for a string that does not parse, so the hiding cannot rely on a
    // successful parse.
    EXPECT_TRUE(log.Has("NBD_ClientOpen: attempting to create connection to ")) << log.All();
    EXPECT_FALSE(log.Has(secret)) << log.All();
    char *shown = NbdConnectionStringForLog(text.c_str());
    EXPECT_EQ(std::string(shown).find(secret), std::string::npos) << shown;
    free(shown);
  }
}

TEST(NbdErrorText, CodesAndInvalid) {
  // The message form puts an identifier in brackets before the plain text. Number 19 still has a
  // name and 20 is refused with a text of its own, not with null.
  EXPECT_STREQ(NBD_Err2MsgString(0), "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS");
  EXPECT_STREQ(NBD_Err2String(19), "NBD_ERR_DIVUVOV");
  EXPECT_STREQ(NBD_Err2MsgString(20), "@&!*@*@(msg.nbd.invalid)invalid NBD error code");
}

/* ---- The plain protocol against the server double ---- */

class NbdPlainTest : public ::testing::Test {
 protected:
  // Writing to a socket that the server has closed raises SIGPIPE, which would end the whole test
  // program. Ignored, it turns into an error that the client can return.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  // The time-outs are set for the whole process and not for one context. They are set here and
  // again in TearDown, so that a test with a short one does not affect the next.
  void SetUp() override {
    NBD_SetReadTimeout(600);
    NBD_SetWriteTimeout(600);
  }
  void TearDown() override {
    // A context that is still set was left open by the test. It is closed before the members are
    // destroyed, so the connection has ended by the time the server double goes.
    if (context_ != nullptr) {
      DivuVovError error = 0;
      NBD_ClientClose(context_, &error);
    }
    NBD_SetReadTimeout(600);
    NBD_SetWriteTimeout(600);
  }

  void Start(NbdServerDouble::Options options, uint32_t flags = 0) {
    server_ = std::make_unique<NbdServerDouble>(options);
    // Without a scheme the string selects the plain protocol, which needs no user or ticket.
    std::string text = "vm/disk.plax@127.0.0.1:" + std::to_string(server_->port());
    DivuVovError error = 0;
    ASSERT_EQ(NBD_ClientOpen(text.c_str(), flags, 0, &context_, &info_, &error), NBD_ERR_SUCCESS);
  }

  // The length comes from the size of the vector, and the sector is counted in units of 512 bytes.
  NBDError Read(uint64_t sector, std::vector<uint8_t> *data) {
    struct iovec entry = {data->data(), data->size()};
    DivuVovError error = 0;
    return NBDReadWrapper(context_, sector, 1, &entry, &error);
  }
  // The data is a copy that ends with this call, while the reply may still be outstanding. The
  // client therefore cannot go back to the caller's buffer later.
  NBDError Write(uint64_t sector, std::vector<uint8_t> data) {
    struct iovec entry = {data.data(), data.size()};
    DivuVovError error = 0;
    return NBDWriteWrapper(context_, sector, 1, &entry, &error);
  }
  // The double's initial content depends on the byte offset, so data from a wrong place shows up
  // as wrong and not just missing data.
  static std::vector<uint8_t> Expected(uint64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; i++) {
      data[i] = NbdServerDouble::Pattern(offset + i);
    }
    return data;
  }
  /* Closes now, so that the double's records are complete. */
  void CloseNow() {
    DivuVovError error = 0;
    EXPECT_EQ(NBD_ClientClose(context_, &error), NBD_ERR_SUCCESS);
    // Keeps TearDown from closing the same context a second time.
    context_ = nullptr;
    // Requests and disk content are final only once the server has finished, so tests read them
    // after this.
    server_->Join();
  }

  std::unique_ptr<NbdServerDouble> server_;
  // Null means that there is nothing to close.
  NBD_Context *context_ = nullptr;
  NbdOpenInfo info_{};
  LogCollector log_;
};

TEST_F(NbdPlainTest, OpenTellsSizeAndGeometry) {
  NbdServerDouble::Options options;
  options.diskBytes = 3 << 20;
  Start(options);
  EXPECT_EQ(info_.sizeBytes, 3u << 20);
  // 3145728 bytes make 6144 sectors of 512.
  EXPECT_EQ(info_.capacity, (3u << 20) / 512);
  EXPECT_EQ(info_.sectorSize, 512u);
  // The geometry is passed on as the server gives it: 2 * 16 * 63 is 2016 sectors, which is not
  // the capacity of 6144.
  EXPECT_EQ(info_.cylinders, 2u);
  EXPECT_EQ(info_.heads, 16u);
  EXPECT_EQ(info_.sectors, 63u);
  EXPECT_EQ(server_->OpenedPath(), "vm/disk.plax");
}

TEST_F(NbdPlainTest, OpenRefusedByServer) {
  NbdServerDouble::Options options;
  options.openStatus = 2;
  // Built by hand because Start insists that the open succeeds.
  server_ = std::make_unique<NbdServerDouble>(options);
  std::string text = "d@127.0.0.1:" + std::to_string(server_->port());
  DivuVovError error = 0;
  EXPECT_EQ(NBD_ClientOpen(text.c_str(), 0, 0, &context_, &info_, &error), NBD_ERR_HANDSHAKE);
  EXPECT_EQ(context_, nullptr);
  EXPECT_TRUE(log_.Has("Open failed with return status 2"));
}

TEST_F(NbdPlainTest, LargeReadIsSplitAndGathered) {
  Start({});
  /* 10752 bytes in three vectors: requests of 10240 and 512 bytes, scattered back. */
  std::vector<uint8_t> a(512), b(10240 - 1024), c(1024);
  // The first request fills a and b, 9728 bytes together, and the first 512 bytes of c. The second
  // request fills the other 512 bytes of c, so one vector is served by two replies.
  struct iovec entries[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  DivuVovError error = 0;
  ASSERT_EQ(NBDReadWrapper(context_, 3, 3, entries, &error), NBD_ERR_SUCCESS);
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  EXPECT_EQ(all, Expected(3 * 512, all.size()));
  auto requests = server_->Requests();
  // The first entry is the request made by the open, so the two reads are at 1 and 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].offset, 3u * 512);
  EXPECT_EQ(requests[1].length, 10240u);
  EXPECT_EQ(requests[2].offset, 3u * 512 + 10240);
  EXPECT_EQ(requests[2].length, 512u);
}

TEST_F(NbdPlainTest, WritesArePipelinedAndReadBack) {
  NbdServerDouble::Options options;
  // With replies held back, the greatest number held shows how many writes the client sends
  // without waiting.
  options.holdWriteReplies = true;
  Start(options);
  // 23 is more than 20, so one batch is drained on the way and three writes are left for the read
  // below to settle.
  for (int i = 0; i < 23; i++) {
    ASSERT_EQ(Write(i, std::vector<uint8_t>(512, static_cast<uint8_t>(i + 1))), NBD_ERR_SUCCESS);
  }
  /* Twenty writes went out before their first reply was read. */
  EXPECT_EQ(server_->MaxHeld(), 20u);
  std::vector<uint8_t> back(23 * 512);
  ASSERT_EQ(Read(0, &back), NBD_ERR_SUCCESS);
  for (int i = 0; i < 23; i++) {
    // The first and last bytes of each sector are compared, which would show sectors that were
    // swapped or shifted.
    EXPECT_EQ(back[i * 512], i + 1);
    EXPECT_EQ(back[i * 512 + 511], i + 1);
  }
  /* A large write goes out in chunks of 10240 bytes. */
  std::vector<uint8_t> big(30 * 1024, 0x5A);
  ASSERT_EQ(Write(100, big), NBD_ERR_SUCCESS);
  CloseNow();
  // The disk is examined only after the close, when the server has taken in each chunk. 30720
  // bytes are three chunks and fill sectors 100 to 159.
  auto disk = server_->Disk();
  EXPECT_TRUE(std::equal(big.begin(), big.end(), disk.begin() + 100 * 512));
}

TEST_F(NbdPlainTest, TwentiethWriteDrainsItsReplies) {
  NbdServerDouble::Options options;
  options.holdWriteReplies = true;
  options.failWrite = 5;
  Start(options);
  // The fifth write fails at the server, but with fewer than 20 outstanding no reply has been
  // read, so 19 calls report success.
  for (int i = 0; i < 19; i++) {
    ASSERT_EQ(Write(i, std::vector<uint8_t>(512, 1)), NBD_ERR_SUCCESS) << i;
  }
  // The error belongs to an earlier write. A caller learns of it only from the call that collects
  // the replies.
  EXPECT_EQ(Write(19, std::vector<uint8_t>(512, 1)), NBD_ERR_DEVICE_SERVER);
  EXPECT_TRUE(log_.Has("NbdDrainWriteReplies(): Got error 5 from read"));
}

TEST_F(NbdPlainTest, FailedWriteReplySticks) {
  NbdServerDouble::Options options;
  options.failWrite = 2;
  Start(options);
  for (int i = 0; i < 3; i++) {
    // Success here means only that the request was sent, and that holds for the second write too.
    ASSERT_EQ(Write(i, std::vector<uint8_t>(512, 9)), NBD_ERR_SUCCESS);
  }
  std::vector<uint8_t> back(512);
  EXPECT_EQ(Read(0, &back), NBD_ERR_DEVICE_SERVER);  // the drain meets the failed reply
  // The real cause is given once. After that the context refuses reads and writes alike with this
  // code.
  EXPECT_EQ(Read(0, &back), NBD_ERR_WRITE_FAILED);
  EXPECT_EQ(Write(0, back), NBD_ERR_WRITE_FAILED);
  /* Nothing went out after the three writes: no read request at all. */
  CloseNow();
  // The four entries are the open and the three writes, and type 3 is a write. The close before
  // this succeeds because the failure was already reported by the first read.
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests.back().type, 3u);
}

TEST_F(NbdPlainTest, CloseReportsAnUnansweredWriteThatFailed) {
  NbdServerDouble::Options options;
  options.failWrite = 1;
  options.holdWriteReplies = true;
  Start(options);
  ASSERT_EQ(Write(0, std::vector<uint8_t>(512, 9)), NBD_ERR_SUCCESS);
  DivuVovError error = 0;
  // No later call could report the failed write, so the close collects the outstanding reply and
  // returns its error.
  EXPECT_EQ(NBD_ClientClose(context_, &error), NBD_ERR_DEVICE_SERVER);
  // The context is not used again even though the close returned an error.
  context_ = nullptr;
}

struct BrokenReadCase {
  NbdServerDouble::ReadFault fault;
  NBDError result;
  const char *logged;
};

// The parameter interface is added to the plain fixture, so the cases share its server, context
// and log.
class NbdBrokenReplyTest : public NbdPlainTest,
                           public ::testing::WithParamInterface<BrokenReadCase> {};

TEST_P(NbdBrokenReplyTest, GivesAClearErrorAndStops) {
  NbdServerDouble::Options options;
  options.faultyRead = 1;
  options.readFault = GetParam().fault;
  Start(options);
  std::vector<uint8_t> back(4096, 0);
  // 64 marked bytes sit right behind the 4096 that the vector covers. A reply of 8192 bytes must
  // be refused before it is stored, or it would overwrite them.
  std::vector<uint8_t> canary(64, 0xC3);
  back.insert(back.end(), canary.begin(), canary.end());
  struct iovec entry = {back.data(), 4096};
  DivuVovError error = 0;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(NBDReadWrapper(context_, 0, 1, &entry, &error), GetParam().result);
  // Told at once, not at the read time-out of 600 s: the bound is on that wait only.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  EXPECT_TRUE(log_.Has(GetParam().logged)) << log_.All();
  EXPECT_TRUE(std::equal(canary.begin(), canary.end(), back.begin() + 4096));
  /* The stream is out of step: nothing more is asked of it. */
  EXPECT_EQ(NBDReadWrapper(context_, 0, 1, &entry, &error), NBD_ERR_WRITE_FAILED);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NbdBrokenReplyTest,
    ::testing::Values(BrokenReadCase{NbdServerDouble::ReadFault::kErrorStatus,
                                     NBD_ERR_DEVICE_SERVER, "NBDRead: Got error 5 from read"},
                      BrokenReadCase{NbdServerDouble::ReadFault::kShort, NBD_ERR_DEVICE_SERVER,
                                     "NBDRead: Reply carries 2048 bytes for a read of 4096"},
                      BrokenReadCase{NbdServerDouble::ReadFault::kLong, NBD_ERR_DEVICE_SERVER,
                                     "NBDRead: Reply carries 8192 bytes for a read of 4096"},
                      BrokenReadCase{NbdServerDouble::ReadFault::kZero, NBD_ERR_DEVICE_SERVER,
                                     "NBDRead: Reply carries 0 bytes for a read of 4096"},
                      BrokenReadCase{NbdServerDouble::ReadFault::kCloseMidData, NBD_ERR_SOCKET_IO,
                                     "NbdSocketRead got EOF!"}));

TEST_F(NbdPlainTest, ReadTimeOutEndsTheWait) {
  NbdServerDouble::Options options;
  options.faultyRead = 1;
  options.readFault = NbdServerDouble::ReadFault::kStall;
  Start(options);
  std::vector<uint8_t> back(512);
  /* Below 10 s no wait is allowed at all. */
  NBD_SetReadTimeout(9);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(0, &back), NBD_ERR_SOCKET_IO);
  // A look without a wait, not one wait of 10 s: the margin between the two is one no load
  // crosses.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(log_.Has("NbdSocketRead: timed out waiting for socket to be ready"));
}

TEST_F(NbdPlainTest, ReadTimeOutOfTenSecondsWaitsOnce) {
  NbdServerDouble::Options options;
  options.faultyRead = 1;
  options.readFault = NbdServerDouble::ReadFault::kStall;
  Start(options);
  // The smallest value that still allows a wait: 9 in the test above gives none, and 10 gives one.
  NBD_SetReadTimeout(10);
  std::vector<uint8_t> back(512);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(0, &back), NBD_ERR_SOCKET_IO);
  auto waited = std::chrono::steady_clock::now() - started;
  // One second of slack below the nominal 10 keeps a slightly early wake-up from failing the test.
  EXPECT_GE(waited, std::chrono::seconds(9));
  // One wait: the read says so (a second would be logged as the waits it made), and one wait of
  // 10 s is told from two by a margin no load crosses.
  std::string logged = log_.All();
  const std::string timedOut = "NbdSocketRead: timed out waiting for socket to be ready";
  size_t first = logged.find(timedOut);
  EXPECT_NE(first, std::string::npos) << logged;
  // The search goes on just past the first match, so a repeated message would be found.
  EXPECT_EQ(logged.find(timedOut, first + 1), std::string::npos) << logged;
  EXPECT_EQ(logged.find("NbdSocketRead: select'd"), std::string::npos) << logged;
  EXPECT_LT(waited, std::chrono::seconds(19));
}

TEST_F(NbdPlainTest, WriteCacheServesWrittenSectorsAndWritesThrough) {
  Start({}, NBD_FLAG_WRITE_CACHE);
  ASSERT_EQ(Write(4, std::vector<uint8_t>(1024, 0x77)), NBD_ERR_SUCCESS);
  // The count is taken after the write has returned, so a read that goes to the server would raise
  // it.
  size_t seen = server_->Requests().size();
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(Read(4, &back), NBD_ERR_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(1024, 0x77));
  EXPECT_EQ(server_->Requests().size(), seen);  // no traffic
  /* Around the cached sectors, the server's data. */
  std::vector<uint8_t> wide(4 * 512);
  ASSERT_EQ(Read(3, &wide), NBD_ERR_SUCCESS);
  EXPECT_TRUE(std::equal(wide.begin(), wide.begin() + 512, Expected(3 * 512, 512).begin()));
  EXPECT_EQ(wide[512], 0x77);
  EXPECT_TRUE(std::equal(wide.begin() + 1536, wide.end(), Expected(6 * 512, 512).begin()));
  // 513 bytes are not a whole number of sectors, so the read is refused.
  std::vector<uint8_t> odd(513);
  EXPECT_EQ(Read(0, &odd), NBD_ERR_INVALID_INPUT);
  CloseNow();
  /* The write reached the server before it was reported done. */
  EXPECT_EQ(server_->Disk()[4 * 512], 0x77);
}

TEST_F(NbdPlainTest, DiskLists) {
  NbdServerDouble::Options options;
  options.diskList = "a.plax\nb.plax\n";
  // Each list call makes a connection of its own, and there are three calls. No context is opened,
  // so TearDown has nothing to close.
  options.connections = 3;
  server_ = std::make_unique<NbdServerDouble>(options);
  char buffer[64] = {};
  EXPECT_EQ(NBD_ClientGetDiskList("127.0.0.1", server_->port(), buffer, sizeof buffer),
            NBD_ERR_SUCCESS);
  EXPECT_STREQ(buffer, "a.plax\nb.plax\n");
  char small[4] = {};
  EXPECT_EQ(NBD_ClientGetDiskList("127.0.0.1", server_->port(), small, sizeof small),
            NBD_ERR_HANDSHAKE);
  // The list has 14 bytes, two names of 6 with a line break each. It is refused as a whole and not
  // cut to the 4 bytes there are.
  EXPECT_TRUE(log_.Has("Get disk list reply too long (14 > 4)"));
  // This call allocates the list itself, so there is no buffer to outgrow, and the caller frees
  // it. The length leaves out the closing zero.
  char *list = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(NBD_ClientGetExtendedDiskList("127.0.0.1", server_->port(), &list, &length),
            NBD_ERR_SUCCESS);
  EXPECT_STREQ(list, "a.plax\nb.plax\n");
  EXPECT_EQ(length, 14u);
  free(list);
}

TEST_F(NbdPlainTest, DiskListStatusIsChecked) {
  NbdServerDouble::Options options;
  options.diskList = "x";
  options.listStatus = 3;
  server_ = std::make_unique<NbdServerDouble>(options);
  char buffer[64] = {};
  EXPECT_EQ(NBD_ClientGetDiskList("127.0.0.1", server_->port(), buffer, sizeof buffer),
            NBD_ERR_DEVICE_SERVER);
  // The server's text must not reach the buffer when the status reports a failure.
  EXPECT_STREQ(buffer, "");
}

/* ---- "authd://": the plain protocol on the socket the service hands over ---- */

class NbdAuthdTest : public TlsTest {};

TEST_F(NbdAuthdTest, PlainProtocolBehindTheService) {
  NbdServerDouble::Options nbdOptions;
  // Declared before the service, whose body refers to it, so it is destroyed after the service.
  NbdServerDouble nbd(nbdOptions, true);
  AuthdDouble::Options options;
  // Runs on the service's side of the connection once it is handed over. The new socket uses the
  // same descriptor, so the client's next bytes reach the NBD double without TLS.
  options.body = [&nbd](SSLSocket *socket) {
    // The protocol runs on the plain socket behind the dropped TLS.
    SSLSocket *plain = SSL_New(SSL_GetFd(socket), false);
    nbd.Serve(plain);
    SSL_Close(plain);
  };
  AuthdDouble service(certificates, options);
  std::string text =
      "authd://vm/d.plax@127.0.0.1:" + std::to_string(service.port()) + "?alice/secret";
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  ASSERT_EQ(NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS)
      << AllLogged();
  EXPECT_EQ(info.sizeBytes, nbdOptions.diskBytes);
  std::vector<uint8_t> data(512, 0x3C);
  struct iovec entry = {data.data(), data.size()};
  ASSERT_EQ(NBDWriteWrapper(context, 7, 1, &entry, &error), NBD_ERR_SUCCESS);
  std::vector<uint8_t> back(512);
  struct iovec readEntry = {back.data(), back.size()};
  // The read comes back only after the reply to the write has been taken, so it also shows that
  // both stay in step on the handed-over socket.
  ASSERT_EQ(NBDReadWrapper(context, 7, 1, &readEntry, &error), NBD_ERR_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(NBD_ClientClose(context, &error), NBD_ERR_SUCCESS);
  auto lines = service.Lines();
  ASSERT_FALSE(lines.empty());
  // The last command to the service is the one that asks for the file server; what follows is no
  // longer addressed to the service.
  EXPECT_EQ(lines.back(), "GLOBAL fsserver");
  // The disk path goes to the NBD server, without the scheme or the host.
  EXPECT_EQ(nbd.OpenedPath(), "vm/d.plax");
  EXPECT_FALSE(Logged("secret"));
}

// The options are those of the test above apart from the body, so the password is what makes the
// difference. The login fails before any handover, which is why no body is needed.
TEST_F(NbdAuthdTest, RefusedLoginGivesConnectError) {
  AuthdDouble::Options options;
  AuthdDouble service(certificates, options);
  std::string text =
      "authd://d@127.0.0.1:" + std::to_string(service.port()) + "?alice/wrong-password";
  NBD_Context *context = nullptr;
  NbdOpenInfo info{};
  DivuVovError error = 0;
  // A refused login is reported as a failed connection, without a code of its own.
  EXPECT_EQ(NBD_ClientOpen(text.c_str(), 0, 0, &context, &info, &error), NBD_ERR_NETWORK_CONNECT);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(Logged("NBD_ClientOpen: Couldn't connect to 127.0.0.1:")) << AllLogged();
  EXPECT_FALSE(Logged("wrong-password"));
}

}  // namespace
