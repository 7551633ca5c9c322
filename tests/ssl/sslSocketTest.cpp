/*
 * Sockets, handshakes and certificate checks against a TLS server on the loopback address, with
 * certificates made by the openssl command when the suite starts.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "loopback.h"
#include "ssl.h"
#include "testCertificates.h"
#include "testFiles.h"
#include "tlsTestFixture.h"

namespace {

/* Serves one TLS connection with the named certificate on its own thread. */
class TlsServer {
 public:
  using Body = std::function<void(SSLSocket *)>;

  // Listens before the thread starts, so port() is valid once the constructor returns and a client
  // may connect before accept runs. The thread captures body by value because the parameter is
  // gone by the time it is called.
  TlsServer(const std::string &name, Body body = nullptr) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, TlsTest::certificates->Path(name + ".crt").c_str(),
                                 SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, TlsTest::certificates->Path(name + ".key").c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_set_quiet_shutdown(context_, 1);  // as the system's own servers: no close-notify
    listenFd_ = loopback::Listen(&port_);
    thread_ = std::thread([this, body] {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      // The socket owns the descriptor, so the SSL_Close below also ends the connection that the
      // client sees.
      SSLSocket *socket = SSL_New(fd, true);
      handshook_ = SSL_AcceptWithContext(socket, context_) && SSL_CompleteAccept(socket);
      // The body runs after a completed handshake; a server without one just closes, which suits
      // tests that look at the handshake alone.
      if (handshook_ && body) {
        body(socket);
      }
      SSL_Close(socket);
    });
  }

  // The join comes first because the thread uses both the listening descriptor and the context. It
  // waits for a client to connect and for the body to return, so a test must connect once to each
  // server it creates.
  ~TlsServer() {
    thread_.join();
    close(listenFd_);
    SSL_CTX_free(context_);
  }

  int port() const { return port_; }
  bool handshook() const { return handshook_; }

 private:
  SSL_CTX *context_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  bool handshook_ = false;
  std::thread thread_;
};

// Zeroing the record clears the output fields as well as the inputs. The bounded prints cut a text
// that is too long and still terminate it; an empty thumbprint means that none is expected.
SSLVerifyParam Param(const char *host, const std::string &thumbprint = "", int trustMode = 0) {
  SSLVerifyParam param;
  memset(&param, 0, sizeof param);
  snprintf(param.hostName, sizeof param.hostName, "%s", host);
  snprintf(param.expectedThumbprint, sizeof param.expectedThumbprint, "%s", thumbprint.c_str());
  param.trustMode = trustMode;
  return param;
}

class SSLSocketTest : public TlsTest {
 protected:
  /* A client handshake with the record against a server showing the named certificate. */
  bool Handshake(const std::string &name, SSLVerifyParam *param, TlsServer::Body body = nullptr,
                 std::function<void(SSLSocket *)> client = nullptr) {
    // Declared before the client socket is used, so its destructor joins the server thread after
    // SSL_Close below. A server body still reading then sees the end of the stream instead of
    // blocking the join.
    TlsServer server(name, body);
    SSLSocket *socket = SSL_New(loopback::Connect(server.port()), true);
    bool connected = SSL_ConnectAndVerify(socket, param);
    // The client callback runs on a verified connection; after a refusal the test has just the
    // return value and the record to look at.
    if (connected && client) {
      client(socket);
    }
    SSL_Close(socket);
    return connected;
  }
};

TEST_F(SSLSocketTest, CertificatesAreJudgedByChainHostNameAndThumbprint) {
  std::string selfThumbprint = certificates->Thumbprint("self");
  // Twenty bytes as two hex digits each, with 19 separators between them, make 40 + 19 = 59
  // characters.
  ASSERT_EQ(selfThumbprint.size(), 59u);
  // The same thumbprint in lower case, to show that the comparison ignores case.
  std::string lowerSelf = selfThumbprint;
  for (char &c : lowerSelf) {
    c = static_cast<char>(tolower(c));
  }
  struct Case {
    const char *certificate;
    const char *host;
    std::string thumbprint;
    int trustMode;
    bool connects;
    int32_t result;
    // Bits that must be set in the record; other bits may be set beside them when the certificate
    // is refused.
    uint64_t problems;
  };
  const uint64_t hostProblem = SSLCertProblem(SSL_CERT_PROBLEM_HOST_MISMATCH);
  const Case cases[] = {
      {"server", "server.test", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},
      {"server", "SERVER.Test", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},
      {"server", "alias.test", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},   // SAN DNS
      {"server", "x.wild.test", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},  // SAN wildcard
      {"server", "y.x.wild.test", "", 0, false, SSL_VERIFY_RESULT_REFUSED, hostProblem},
      {"server", "127.0.0.1", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},        // SAN IPv4
      {"server", "0:0:0:0:0:0:0:1", "", 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},  // SAN IPv6
      {"server", "::1", "", 0, false, SSL_VERIFY_RESULT_REFUSED, hostProblem},    // never shortened
      {"server", "other.test", "", 0, false, SSL_VERIFY_RESULT_REFUSED, hostProblem},
      {"server", "", "", 0, false, SSL_VERIFY_RESULT_REFUSED, 0},  // no host name: no match
      {"expired", "server.test", "", 0, false, SSL_VERIFY_RESULT_REFUSED,
       SSLCertProblem(SSL_CERT_PROBLEM_TIME)},
      {"self", "self.test", "", 0, false, SSL_VERIFY_RESULT_REFUSED,
       SSLCertProblem(SSL_CERT_PROBLEM_SELF_SIGNED)},
      {"self", "self.test", selfThumbprint, 0, true, SSL_VERIFY_RESULT_THUMBPRINT, 0},
      {"self", "elsewhere.test", lowerSelf, 0, true, SSL_VERIFY_RESULT_THUMBPRINT, 0},
      {"server", "server.test", selfThumbprint, 0, true, SSL_VERIFY_RESULT_VERIFIED, 0},
      {"self", "self.test", "", 1, true, SSL_VERIFY_RESULT_TRUST_MODE,
       SSLCertProblem(SSL_CERT_PROBLEM_SELF_SIGNED)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " as '" + c.host + "' thumbprint '" + c.thumbprint +
                 "' trust " + std::to_string(c.trustMode));
    SSLVerifyParam param = Param(c.host, c.thumbprint, c.trustMode);
    EXPECT_EQ(Handshake(c.certificate, &param), c.connects);
    EXPECT_EQ(param.result, c.result);
    // Masking checks the expected bits alone. Where c.problems is 0 this holds for whatever was
    // found, so accepted certificates get the stricter check below.
    EXPECT_EQ(param.problems & c.problems, c.problems);
    // A verified chain or a matching thumbprint must leave no problem behind, even for
    // "elsewhere.test", whose host name does not match. Trust mode is left out because it lets the
    // connection pass with the problem still recorded.
    if (c.result == SSL_VERIFY_RESULT_VERIFIED || c.result == SSL_VERIFY_RESULT_THUMBPRINT) {
      EXPECT_EQ(param.problems, 0u);
      EXPECT_STREQ(param.message, "");
    }
    // The thumbprint is filled in for refused certificates too, so a caller can show it.
    EXPECT_EQ(std::string(param.computedThumbprint), certificates->Thumbprint(c.certificate));
    if (c.problems & hostProblem) {
      EXPECT_NE(std::string(param.message)
                    .find("The remote host certificate has these problems:\n\n* Host name does "
                          "not match the subject name(s) in certificate."),
                std::string::npos)
          << param.message;
    }
  }
}

TEST_F(SSLSocketTest, PolicyDecidesWhatAFailingCertificateMeans) {
  struct Case {
    int32_t setting;
    int32_t defaultSetting;
    bool connects;
  };
  // A setting of 0 defers to the default, while 1 and -1 decide by themselves.
  const Case cases[] = {
      {0, 1, false},  // unset: the default keeps verification on
      {1, 1, false},  // on
      {-1, 1, true},  // explicitly off: accepted with a warning
      {0, 0, true},   // unset and the default turned off
      {1, 0, false},  // on wins over the default
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + "/" + std::to_string(c.defaultSetting));
    SSL_SetVerifyCertificates(c.setting);
    SSL_SetVerifyCertificatesDefault(c.defaultSetting);
    // Empties the log between cases, so that a warning from an earlier accepted case is not found
    // again.
    log_->Clear();
    // The host name fits the certificate, which leaves its self-signature as the reason to refuse.
    SSLVerifyParam param = Param("self.test");
    EXPECT_EQ(Handshake("self", &param), c.connects);
    // With verification off the record says DISABLED and not VERIFIED, so a caller can tell an
    // unchecked connection from a checked one.
    EXPECT_EQ(param.result, c.connects ? SSL_VERIFY_RESULT_DISABLED : SSL_VERIFY_RESULT_REFUSED);
    EXPECT_EQ(Logged("Certificate verification is disabled, so connection will proceed"),
              c.connects);
  }
}

TEST_F(SSLSocketTest, AConnectionWithoutARecordPassesOnlyWithVerificationOff) {
  for (int32_t setting : {0, -1}) {
    SSL_SetVerifyCertificates(setting);
    log_->Clear();
    TlsServer server("server");
    SSLSocket *socket = SSL_New(loopback::Connect(server.port()), true);
    // Even the properly issued "server" certificate is refused here, since without a record there
    // is no host name to hold it against.
    EXPECT_EQ(SSL_Connect(socket), setting == -1);
    // The warning is due in both rounds, whether or not the connection passes.
    EXPECT_TRUE(Logged("SECURITY WARNING: Should use SSL_ConnectAndVerify"));
    EXPECT_EQ(Logged("Certificate verification is disabled"), setting == -1);
    SSL_Close(socket);
  }
}

TEST_F(SSLSocketTest, DataFlowsAndEndOfStreamReadsAsZero) {
  SSLVerifyParam param = Param("server.test");
  bool connected = Handshake(
      "server", &param,
      [](SSLSocket *server) {
        char buffer[5];
        ssize_t got = 0;
        // A read may return fewer bytes than asked for, so both sides loop until the five bytes
        // are there.
        while (got < 5) {
          ssize_t n = SSL_Read(server, buffer + got, sizeof buffer - got);
          ASSERT_GT(n, 0);
          got += n;
        }
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(SSL_WriteQuiet(server, "world", 5), 5);
      },
      [](SSLSocket *client) {
        EXPECT_EQ(SSL_Write(client, "hello", 5, true), 5);
        char buffer[16];
        ssize_t got = 0;
        while (got < 5) {
          ssize_t n = SSL_Read(client, buffer + got, sizeof buffer - got);
          ASSERT_GT(n, 0);
          got += n;
        }
        EXPECT_EQ(std::string(buffer, 5), "world");
        // Nothing decrypted is left over, so the next read has to go to the connection itself.
        EXPECT_EQ(SSL_Pending(client), 0);
        // The server shuts down quietly, so the end arrives as a plain close without a TLS
        // close-notify, and it must still read as 0 and not as an error.
        EXPECT_EQ(SSL_Read(client, buffer, sizeof buffer), 0) << "the server closed";
      });
  EXPECT_TRUE(connected);
}

TEST_F(SSLSocketTest, AnEmptyNonBlockingReadIsARetryNotALoss) {
  // The pipe orders the two sides: the first byte lets the server write, and the second tells it
  // that the client has its data.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  SSLVerifyParam param = Param("server.test");
  bool connected = Handshake(
      "server", &param,
      [&](SSLSocket *server) {
        char go;
        ASSERT_EQ(read(pipeFds[0], &go, 1), 1);  // the client saw EAGAIN first
        EXPECT_EQ(SSL_WriteQuiet(server, "late", 4), 4);
        // Keeps the connection open until the client has read "late"; returning earlier would
        // close it while the client is still polling.
        ASSERT_EQ(read(pipeFds[0], &go, 1), 1);
      },
      [&](SSLSocket *client) {
        int fd = SSL_GetFd(client);
        // Set after the handshake, which ran on a blocking descriptor.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        char buffer[8];
        errno = 0;
        // The server is still waiting on the pipe, so no application data can be there yet. The
        // result must be -1 with EAGAIN, because 0 would mean the end of the stream.
        EXPECT_EQ(SSL_Read(client, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_TRUE(SSL_WantRead(client));
        ASSERT_EQ(write(pipeFds[1], "g", 1), 1);
        ssize_t n = -1;
        // Bounds the wait to about 1200 x 100 ms, or two minutes. Several rounds may be needed, as
        // the descriptor can turn readable for a TLS record that carries no application data.
        for (int i = 0; i < 1200 && n < 0; i++) {
          struct pollfd wait = {fd, POLLIN, 0};
          poll(&wait, 1, 100);
          n = SSL_Read(client, buffer, sizeof buffer);
          // An errno other than EAGAIN would mean that the connection was taken for lost.
          ASSERT_TRUE(n >= 0 || errno == EAGAIN) << "errno " << errno;
        }
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "late");
        ASSERT_EQ(write(pipeFds[1], "g", 1), 1);
      });
  EXPECT_TRUE(connected);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(SSLSocketTest, AFailedHandshakeLeavesALostSocket) {
  // A peer that speaks no TLS and hangs up.
  int port = 0;
  int listenFd = loopback::Listen(&port);
  // Reads the client's first bytes before answering, so the client gets a reply that is not TLS
  // rather than an immediate hang-up.
  std::thread peer([listenFd] {
    int fd = accept(listenFd, nullptr, nullptr);
    char junk[512];
    (void)read(fd, junk, sizeof junk);
    (void)write(fd, "220 not tls\r\n", 13);
    close(fd);
  });
  SSLSocket *socket = SSL_New(loopback::Connect(port), true);
  SSLVerifyParam param = Param("server.test");
  EXPECT_FALSE(SSL_ConnectAndVerify(socket, &param));
  peer.join();
  EXPECT_TRUE(Logged("SSL: connect failed\n"));
  log_->Clear();
  char buffer[4];
  // Cleared before each call, so the value checked afterwards was set by that call.
  errno = 0;
  EXPECT_EQ(SSL_Read(socket, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, 1);
  errno = 0;
  EXPECT_EQ(SSL_Write(socket, "x", 1, true), -1);
  EXPECT_EQ(errno, 1);
  EXPECT_TRUE(Logged("SSL: Write failed due to lost connection.\n"));
  // The safe variants return 0 for "retry later", so a lost socket has to give -1 or a caller
  // would retry for ever.
  EXPECT_EQ(SSL_SafeRead(socket, buffer, sizeof buffer), -1);
  EXPECT_EQ(SSL_SafeWrite(socket, "x", 1), -1);
  // Starts at a value the call would not store, so finding -1 shows that the output is written on
  // failure too.
  int fd = -2;
  EXPECT_EQ(SSL_RecvDataAndFd(socket, buffer, sizeof buffer, &fd), -1);
  EXPECT_EQ(fd, -1);
  SSL_Close(socket);
  close(listenFd);
}

TEST_F(SSLSocketTest, ASilentPeerEndsTheHandshakeAtTheTimeLimit) {
  int port = 0;
  int listenFd =
      loopback::Listen(&port);  // the connection completes in the backlog; nobody answers
  // Without a limit this handshake would wait for a reply that does not come.
  SSL_SetHandshakeTimeLimit(1);
  SSLSocket *socket = SSL_New(loopback::Connect(port), true);
  SSLVerifyParam param = Param("server.test");
  EXPECT_FALSE(SSL_ConnectAndVerify(socket, &param));
  EXPECT_TRUE(Logged("SSL: connect failed\n"));
  int flags = fcntl(SSL_GetFd(socket), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0) << "the descriptor is blocking again";
  SSL_Close(socket);
  close(listenFd);
}

TEST_F(SSLSocketTest, SafeTransfersKeepOneDirectionWaitingForItsRetry) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  SSLVerifyParam param = Param("server.test");
  bool connected = Handshake(
      "server", &param,
      [&](SSLSocket *server) {
        // Sent before the client fills the connection, so that data is waiting to be read while
        // the client's write is blocked.
        EXPECT_EQ(SSL_WriteQuiet(server, "ping", 4), 4);
        char go;
        ASSERT_EQ(read(pipeFds[0], &go, 1), 1);  // the client's write is blocked now
        // Draining makes room for the client's blocked write. The loop ends when the client shuts
        // down its sending side, or on an error.
        std::vector<char> drain(1 << 16);
        for (;;) {
          ssize_t n = SSL_Read(server, drain.data(), drain.size());
          if (n <= 0) {
            break;
          }
        }
      },
      [&](SSLSocket *client) {
        int fd = SSL_GetFd(client);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // "ping" is on its way; wait until it can be read, but do not read it yet.
        struct pollfd wait = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 5000), 1);
        std::vector<char> block(1 << 16, 'x');
        ssize_t written;
        int rounds = 0;
        // Writes 64 KiB at a time until the buffers between the two sides are full, since the
        // server is not reading yet. The round count stops the loop after about 655 MB if the
        // write should fail to block.
        while ((written = SSL_SafeWrite(client, block.data(), block.size())) > 0 &&
               ++rounds < 10000) {
        }
        // From a safe transfer 0 means "would block, retry", and -1 would be a loss.
        ASSERT_EQ(written, 0) << "the write must block at last";
        char buffer[8];
        EXPECT_EQ(SSL_SafeRead(client, buffer, sizeof buffer), 0)
            << "a read may not come between the write and its retry";
        ASSERT_EQ(write(pipeFds[1], "g", 1), 1);
        for (int i = 0; i < 1000 && written == 0; i++) {
          struct pollfd out = {fd, POLLOUT, 0};
          poll(&out, 1, 100);
          // Passes the same buffer and length again, as OpenSSL expects when a blocked write is
          // retried.
          written = SSL_SafeWrite(client, block.data(), block.size());
        }
        EXPECT_GT(written, 0);
        ssize_t n = 0;
        // With the write finished, reading is allowed again; 0 still means that nothing is ready,
        // so this polls for up to about two minutes.
        for (int i = 0; i < 1200 && n == 0; i++) {
          n = SSL_SafeRead(client, buffer, sizeof buffer);
          if (n == 0) {
            struct pollfd in = {fd, POLLIN, 0};
            poll(&in, 1, 100);
          }
        }
        // A negative or zero count becomes an empty string, which fails the comparison without
        // reading past the buffer.
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "ping");
        // Ends the server's drain loop: after the queued data its read finds the end of the
        // stream.
        shutdown(fd, SHUT_WR);
      });
  EXPECT_TRUE(connected);
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(SSLSocketTest, ASafeTransferNeverWaitsForTheSocketLock) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // No handshake is made, so the socket carries plain bytes and the other end of the pair can be
  // used with read and write.
  SSLSocket *socket = SSL_New(pair[0], true);
  char buffer[8];
  // This thread's read waits on the empty socket while it holds the socket's lock.
  std::thread holder([&] { EXPECT_EQ(SSL_SafeRead(socket, buffer, 4), 4); });
  // Any value but 0 starts the loop below.
  ssize_t written = 1;
  // Until the reader holds the lock, however long it takes to get there (a bound on a hang only).
  for (int i = 0; i < 12000 && written != 0; i++) {
    usleep(10000);
    // A write that gets in before the reader has the lock succeeds and returns 1, and the next
    // round tries again. Such bytes travel towards pair[1] and do not mix with what the reader
    // receives.
    written = SSL_SafeWrite(socket, "w", 1);
  }
  EXPECT_EQ(written, 0) << "the lock is held elsewhere: retry later";
  // Releases the blocked reader, which needs exactly these four bytes.
  ASSERT_EQ(write(pair[1], "data", 4), 4);
  // The buffer belongs to the reader thread until this join.
  holder.join();
  EXPECT_EQ(std::string(buffer, 4), "data");
  // On a blocking descriptor the next read would wait for data instead of reporting that there is
  // none.
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(SSL_SafeRead(socket, buffer, sizeof buffer), 0) << "nothing there: retry later";
  SSL_Close(socket);
  close(pair[1]);
}

TEST_F(SSLSocketTest, ADescriptorPassedOverAUnixSocketIsReceivedAndUsable) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string path = certificates->Path("passed.txt");
  { std::ofstream(path) << "contents of the passed file"; }
  int passed = open(path.c_str(), O_RDONLY);
  ASSERT_GE(passed, 0);

  char byte = 'x';
  // On a stream socket the descriptor has to travel with at least one byte of ordinary data.
  struct iovec data = {&byte, 1};
  // Aligned for the header that is laid over it. CMSG_SPACE counts the padding after the data and
  // CMSG_LEN does not: on 64-bit Linux that is 24 bytes against 20 for one int.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied bytewise, because the data area is not guaranteed to be aligned for an int.
  memcpy(CMSG_DATA(header), &passed, sizeof passed);
  ASSERT_EQ(sendmsg(pair[1], &message, 0), 1);
  // The message in flight holds its own reference to the open file, so closing this descriptor
  // does not affect the one received.
  close(passed);

  // Created without ownership, since pair[0] is used again for a second socket after this one is
  // closed.
  SSLSocket *socket = SSL_New(pair[0], false);
  char received[4];
  int fd = -1;
  EXPECT_EQ(SSL_RecvDataAndFd(socket, received, sizeof received, &fd), 1);
  EXPECT_EQ(received[0], 'x');
  ASSERT_GE(fd, 0);
  char text[64] = {};
  // The text is 27 bytes long. One byte of the zeroed buffer is held back so that it stays
  // terminated.
  EXPECT_EQ(pread(fd, text, sizeof text - 1, 0), 27);
  EXPECT_STREQ(text, "contents of the passed file");
  close(fd);

  // Without a descriptor: data only.
  ASSERT_EQ(write(pair[1], "yz", 2), 2);
  // fd still holds the number closed above, so the call must overwrite it with -1 when no
  // descriptor came along.
  EXPECT_EQ(SSL_RecvDataAndFd(socket, received, sizeof received, &fd), 2);
  EXPECT_EQ(fd, -1);

  EXPECT_EQ(SSL_Close(socket), 0);
  EXPECT_EQ(fcntl(pair[0], F_GETFD), 0) << "the socket did not own the descriptor";
  SSLSocket *owner = SSL_New(pair[0], false);
  // Gives this socket the ownership that SSL_New was told to withhold.
  SSL_SetCloseOnShutdown(owner);
  EXPECT_EQ(SSL_Close(owner), 0);
  // Asking for the flags of a closed descriptor fails, which shows that SSL_Close closed it.
  EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
  close(pair[1]);
}

// The name is compared without regard to case. Allowing self-signed certificates excuses that one
// verify result, as the "self" rows show with the flag off and on.
TEST_F(SSLSocketTest, CheckPeerCertComparesVerifyResultAndCommonName) {
  struct Case {
    const char *certificate;
    const char *host;
    bool allowSelfSigned;
    bool passes;
  };
  const Case cases[] = {
      {"server", "server.test", false, true}, {"server", "SERVER.TEST", false, true},
      {"server", "other.test", false, false}, {"self", "self.test", false, false},
      {"self", "self.test", true, true},
  };
  SSL_SetVerifyCertificates(-1);  // let every handshake through; the check comes after it
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " " + c.host);
    SSLVerifyParam param = Param(c.host);
    // Stays false if the callback does not run, so a failed handshake cannot pass for a successful
    // check.
    bool passes = false;
    EXPECT_TRUE(Handshake(c.certificate, &param, nullptr, [&](SSLSocket *client) {
      passes = SSL_CheckPeerCert(client, c.host, c.allowSelfSigned);
    }));
    EXPECT_EQ(passes, c.passes);
  }
}

TEST_F(SSLSocketTest, ACallerDecidedCheckIsAskedOnceAndItsAnswerStands) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    // Handed to the callback as its data pointer; it must outlive the context that keeps the
    // pointer.
    struct Answer {
      bool accept;
      int calls = 0;
      std::string subjectThumbprint;
    } answer{accept, 0, ""};
    // Shared by both rounds, so that the second handshake can meet the answer given in the first.
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_SetVerifyCb(
        context,
        [](X509_STORE_CTX *, X509 *certificate, void *data) {
          auto *given = static_cast<Answer *>(data);
          given->calls++;
          char thumbprint[SSL_THUMBPRINT_SIZE];
          SSL_GetCertThumbprint(certificate, thumbprint, sizeof thumbprint);
          given->subjectThumbprint = thumbprint;
          return given->accept;
        },
        &answer);
    for (int round = 0; round < 2; round++) {
      // A new server for each round, because a TlsServer serves a single connection.
      TlsServer server("self");
      int fd = loopback::Connect(server.port());
      SSL *ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      EXPECT_EQ(SSL_connect(ssl) == 1, accept) << "round " << round;
      SSL_free(ssl);
      // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it. Closing
      // it here also lets the server thread finish before the destructor joins it.
      close(fd);
    }
    // Two handshakes but one call: the second connection follows the first answer, whether that
    // was to accept or to refuse.
    EXPECT_EQ(answer.calls, 1) << "the answer stands for later connections";
    EXPECT_EQ(answer.subjectThumbprint, certificates->Thumbprint("self"));
    SSL_CTX_free(context);
  }
}

// Case is ignored, and a star counts just as the whole first label. Against "d.c.a.b" the pattern
// "*.a.b" fails, since the star takes "d" and leaves "c.a.b" to match "a.b". A name with a
// character outside the host set, such as "a_b", does not match even itself.
TEST(SSLHostNameTest, NamesMatchHostsByTheirRules) {
  struct Case {
    const char *pattern;
    const char *host;
    bool matches;
  };
  const Case cases[] = {
      {"a.b", "a.b", true},
      {"a.b", "A.B", true},
      {"a_b", "a_b", false},
      {"a.b", "c.b", false},
      {"a.b", "c.a.b", false},
      {"*a.b", "ca.b", false},
      {"c.*.b", "c.a.b", false},
      {"*.a.b", "c.a.b", true},
      {"*.a.b", "d.c.a.b", false},
      {"*.a.b", "a.b", false},
      {"*.*.a.b", "c.d.a.b", false},
      {"a.b", "a.b.", false},
      {"", "", true},
      {"host-1", "HOST-1", true},
      {"*.b", "b", false},
      // The star stands for one label of host characters, never an empty one.
      {"*.a.b", "b@d.a.b", false},
      {"*.a.b", "c d.a.b", false},
      {"*.a.b", ".a.b", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SSLMatchHostName(c.pattern, c.host), c.matches) << c.pattern << " / " << c.host;
  }
}

// Adds nothing to the fixture; the separate name groups the tests of contexts, certificate files
// and key exchange parameters.
class SSLContextTest : public SSLSocketTest {};

TEST_F(SSLContextTest, ChainWithABadSecondTextKeepsTheFirstCertificate) {
  std::string server = ReadFile(certificates->Path("server.crt"));
  const char *texts[] = {server.c_str(), "not a certificate"};
  SSL_LoadCertChain(texts, 2);
  // Certificates are counted from 0 in the message, so the second text is number 1.
  EXPECT_TRUE(Logged("SSL: Invalid certificate in chain (1):\nnot a certificate"));
  char thumbprint[SSL_THUMBPRINT_SIZE];
  // The thumbprint is read back from the default context, which shows that the good certificate
  // was installed despite the bad one after it.
  ASSERT_TRUE(SSL_GetContextThumbprint(SSL_DefaultContext(), thumbprint, sizeof thumbprint));
  EXPECT_EQ(std::string(thumbprint), certificates->Thumbprint("server"));

  log_->Clear();
  const char *bad[] = {"garbage"};
  SSL_LoadCertChain(bad, 1);
  EXPECT_TRUE(Logged("SSL: Invalid certificate in chain (0):\ngarbage\n"));
}

TEST_F(SSLContextTest, BuiltInDiffieHellmanGroupsFollowTheKeyLength) {
  // Neither file exists, so the calls below fall back to the built-in groups.
  SSL_SetDHParamFiles(certificates->Path("missing512.pem").c_str(),
                      certificates->Path("missing1024.pem").c_str());
  struct Case {
    int keyLength;
    int bits;
  };
  // Lengths up to 2048 get the 2048-bit group and longer ones the 4096-bit group, with 2048 and
  // 2049 marking the boundary.
  const Case cases[] = {{512, 2048}, {513, 2048}, {1024, 2048}, {2048, 2048}, {2049, 4096}};
  for (const Case &c : cases) {
    DH *parameters = SSLGetTmpDHWithDefaults(nullptr, 0, c.keyLength);
    ASSERT_NE(parameters, nullptr) << c.keyLength;
    EXPECT_EQ(DH_bits(parameters), c.bits) << c.keyLength;
  }
  // Both lengths share the slot for long keys, and the same pointer comes back. The slot keeps
  // ownership, so the test frees none of these results.
  EXPECT_EQ(SSLGetTmpDHWithDefaults(nullptr, 0, 4096), SSLGetTmpDHWithDefaults(nullptr, 0, 8192))
      << "a slot is built once";
  EXPECT_EQ(CountOf(AllLogged(), "Error opening DH parameter file"), 2u)
      << "one per file and process, not one per call";
}

TEST_F(SSLContextTest, DiffieHellmanFilesAreReadOnce) {
  std::string dh = certificates->Path("dh.pem");
  {
    // The file can be opened but has no parameters to read, which is a different failure from a
    // missing file.
    std::ofstream out(dh);
    out << ReadFile(certificates->Path("ca.crt"));  // no parameters in it
  }
  SSL_SetDHParamFiles(dh.c_str(), nullptr);
  EXPECT_EQ(SSLGetTmpDH(nullptr, 0, 512), nullptr);
  // This length draws on the same file as 512. The single log entry below shows that the failed
  // read was remembered and not tried again.
  EXPECT_EQ(SSLGetTmpDH(nullptr, 0, 256), nullptr);
  EXPECT_EQ(CountOf(AllLogged(), "Error reading DH parameter file"), 1u);
}

TEST_F(SSLContextTest, AcceptOnTheDefaultContextNeedsItsCertificateUnlessToldOtherwise) {
  // Neither file exists, so loading the server certificate fails in both rounds; the requirement
  // alone decides what that means for the accept.
  SSL_SetCertKeyFiles(certificates->Path("none.crt").c_str(),
                      certificates->Path("none.key").c_str());
  for (bool require : {true, false}) {
    SSL_SetRequireServerCert(require);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);  // the handshake that follows an accept without a certificate just fails
    SSLSocket *socket = SSL_New(pair[0], true);
    EXPECT_EQ(SSL_Accept(socket), !require);
    EXPECT_TRUE(Logged("Error loading server certificate"));
    char buffer[1];
    errno = 0;
    // The socket counts as lost when the certificate is required; otherwise the accept went ahead
    // and its later fate is not checked.
    if (require) {
      EXPECT_EQ(SSL_Read(socket, buffer, 1), -1);
      EXPECT_EQ(errno, 1) << "lost";
    }
    SSL_Close(socket);
  }
}

TEST_F(SSLContextTest, ServerFilesReadAsRootMustBeRootsAlone) {
  // Giving a file to another owner needs root, and the ownership rule is tested for files that
  // root reads.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own the files";
  }
  std::string crt = certificates->Path("own.crt");
  std::string key = certificates->Path("own.key");
  // Works on copies, because the owner and mode changes below would otherwise spoil the
  // certificate files used by other tests.
  std::filesystem::copy_file(certificates->Path("server.crt"), crt);
  std::filesystem::copy_file(certificates->Path("server.key"), key);
  SSL_SetCertKeyFiles(crt.c_str(), key.c_str());
  struct Case {
    const char *what;
    uid_t owner;
    mode_t keyMode;
    bool loads;
  };
  const Case cases[] = {
      {"root's, 0600", 0, 0600, true},
      {"owned by another user", 65534, 0600, false},
      {"writable by others", 0, 0606, false},
      {"writable by a group other than root's", 0, 0620, false},
  };
  for (const Case &c : cases) {
    // The group is 65534 in each case. Mode 0600 still loads because the group cannot write, while
    // 0620 is refused because a group other than root's can.
    ASSERT_EQ(chown(key.c_str(), c.owner, 65534), 0);
    ASSERT_EQ(chmod(key.c_str(), c.keyMode), 0);
    log_->Clear();
    EXPECT_EQ(SSLLoadServerCert(SSL_DefaultContext()), c.loads) << c.what;
    EXPECT_EQ(Logged("is not owned by root or is writable by others"), !c.loads) << c.what;
  }
}

TEST_F(SSLContextTest, ThumbprintsAndExportedCertificates) {
  FILE *file = fopen(certificates->Path("self.crt").c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  ASSERT_NE(certificate, nullptr);

  char small[20];
  // The 59 characters and their terminator need 60 bytes. With 20 the call fails and leaves an
  // empty string rather than a cut thumbprint.
  EXPECT_FALSE(SSL_GetCertThumbprint(certificate, small, sizeof small));
  EXPECT_STREQ(small, "");
  SSLCertRecord *record = SSL_GetDERCert(certificate);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->thumbprint), certificates->Thumbprint("self"));
  SSLCertRecord *copy = SSL_CopyCertRecord(record);
  EXPECT_EQ(copy->derLength, record->derLength);
  EXPECT_EQ(memcmp(copy->der, record->der, static_cast<size_t>(record->derLength)), 0);
  // The copy has its own DER buffer, so both records can be freed separately and in either order.
  EXPECT_NE(copy->der, record->der);
  SSL_FreeCertRecord(record);
  SSL_FreeCertRecord(copy);

  // Each problem is turned into a bit, so several can be combined with | in one mask.
  uint64_t selfSigned = SSLCertProblem(SSL_CERT_PROBLEM_SELF_SIGNED);
  uint64_t host = SSLCertProblem(SSL_CERT_PROBLEM_HOST_MISMATCH);
  EXPECT_EQ(SSL_GetCertErrors(nullptr, certificate, "self.test", nullptr), selfSigned);
  // An empty thumbprint counts as none, the same as null above.
  EXPECT_EQ(SSL_GetCertErrors(nullptr, certificate, "other.test", ""), selfSigned | host);
  // A matching thumbprint vouches for this very certificate, so it clears the host name mismatch
  // along with the self-signature.
  EXPECT_EQ(SSL_GetCertErrors(nullptr, certificate, "other.test",
                              certificates->Thumbprint("self").c_str()),
            0u);
  // With verification off no problems are reported, even without a thumbprint.
  SSL_SetVerifyCertificates(-1);
  EXPECT_EQ(SSL_GetCertErrors(nullptr, certificate, "other.test", nullptr), 0u);
  X509_free(certificate);
}

}  // namespace
