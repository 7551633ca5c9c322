/*
 * Test support: a double of the authorization service of a remote host, on the loopback address.
 * It speaks the service's line protocol (greeting, TLS, USER with PASS or XPAS, BANNER,
 * THUMBPRINT, GLOBAL, CONNECT_TIRN, the CONNECT requests, SESSION and PROXY, tickets) and, after
 * granting a service, hands the connection to a body the test gives. Beside it, a double of an
 * HTTP CONNECT proxy that relays to it.
 *
 * Every wait is bounded: a double that hears nothing for 10 s gives up, so a broken client makes
 * a test fail instead of hang.
 */
#pragma once

#include <sys/poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnx.h"
#include "loopback.h"
#include "ssl.h"
#include "testCertificates.h"

namespace authd_double {

using loopback::kWaitMs;

/* One line without its "\r\n"; false at the end of the stream or a time-out. */
inline bool ReadLine(SSLSocket *socket, std::string *line) {
  line->clear();
  for (;;) {
    char byte;
    if (SSL_Read(socket, &byte, 1) != 1) {
      return false;
    }
    if (byte == '\n') {
      if (!line->empty() && line->back() == '\r') {
        line->pop_back();
      }
      return true;
    }
    *line += byte;
  }
}

inline void WriteLine(SSLSocket *socket, const std::string &line) {
  std::string text = line + "\r\n";
  (void)SSL_WriteQuiet(socket, text.data(), text.size());
}

}  // namespace authd_double

class AuthdDouble {
 public:
  static constexpr const char *kGreeting =
      "220 Ostrel Authentication Daemon Version 1.10 , SSL Required , ZOXARGS supported , "
      "NFCSSL supported , ServerDaemonProtocol:SOAP , MKSDisplayProtocol:VNC IPC";

  /* Runs on the connection once a service was granted; the socket is TLS again when the service
   * is one (tlsService), after the client token has been read. */
  using ServiceBody = std::function<void(SSLSocket *socket)>;

  struct Options {
    std::string greeting = kGreeting;
    bool tls = true;  // switch to TLS after the greeting
    std::string certificate = "server";
    std::string user = "alice";
    std::string password = "secret";
    std::string xpasKey = "RaDiDaZu";
    bool loginWithoutPassword = false;
    std::string bannerReply;  // empty: the greeting
    std::string serviceReply = "200 Connect granted";
    /* Replies to the service request of the first connections (tickets, refusals); later
     * connections get serviceReply. */
    std::vector<std::string> firstServiceReplies;
    bool silent = false;  // accept and never say anything
    int connections = 1;
    bool tlsService = false;  // a fresh TLS handshake after the grant
    /* How long the double waits for a connection or a line before it gives up. A test that
     * releases the double itself (it connects the connections left once it is done) may wait
     * longer than a loaded machine can take between two steps of a client. */
    int waitMs = authd_double::kWaitMs;
    ServiceBody body;
  };

  AuthdDouble(TestCertificates *certificates, Options options)
      : certificates_(certificates), options_(std::move(options)) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, Path(".crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, Path(".key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_quiet_shutdown(context_, 1);
    SSL_CTX_ctrl(context_, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    SSL_CTX_set_options(context_, SSL_OP_NO_TICKET);
    listenFd_ = loopback::Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }

  ~AuthdDouble() {
    thread_.join();
    close(listenFd_);
    SSL_CTX_free(context_);
  }

  int port() const { return port_; }

  /* Every request line received, in order ("XPAS" and "PASS" lines included). */
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  int ConnectionsServed() const { return served_.load(); }
  std::string ClientToken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return clientToken_;
  }
  std::string Thumbprint() { return certificates_->Thumbprint(options_.certificate); }

 private:
  std::string Path(const char *suffix) const {
    return certificates_->Path(options_.certificate + suffix);
  }

  void Record(const std::string &line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }

  void Serve() {
    for (int i = 0; i < options_.connections; i++) {
      int fd = loopback::AcceptBounded(listenFd_, options_.waitMs);
      if (fd < 0) {
        return;
      }
      served_++;
      if (options_.silent) {
        char byte;
        while (read(fd, &byte, 1) > 0) {
        }
        close(fd);
        continue;
      }
      SSLSocket *socket = SSL_New(fd, false);
      authd_double::WriteLine(socket, options_.greeting);
      if (!options_.tls || Upgrade(&socket)) {
        Converse(&socket, i);
      }
      SSL_Close(socket);
      close(fd);
    }
  }

  /* A TLS handshake on the socket's descriptor, in place of its current stream. */
  bool Upgrade(SSLSocket **socket) {
    int fd = SSL_GetFd(*socket);
    SSL_Close(*socket);  // a plain stream, or TLS dropped without a close-notify
    *socket = SSL_New(fd, false);
    return SSL_AcceptWithContext(*socket, context_) && SSL_CompleteAccept(*socket);
  }

  bool LoginMatches(const std::string &user, const std::string &secret, bool scrambled) {
    std::string password = secret;
    if (scrambled) {
      char *plain = CnxUnscramblePassword(secret.c_str(), options_.xpasKey.c_str());
      if (plain == nullptr) {
        return false;
      }
      password = plain;
      free(plain);
    }
    for (const std::string &ticket : tickets_) {
      if (user == ticket && password == ticket) {
        return true;
      }
    }
    return user == options_.user && password == options_.password;
  }

  std::string ServiceReply(int connection) {
    std::string reply = connection < static_cast<int>(options_.firstServiceReplies.size())
                            ? options_.firstServiceReplies[connection]
                            : options_.serviceReply;
    if (reply.rfind("630 Ticket ", 0) == 0) {
      std::string ticket = reply.substr(11, reply.find(',') - 11);
      tickets_.push_back(ticket);
      // "<port>" in a ticket reply stands for the double's own port.
      size_t at = reply.find("<port>");
      if (at != std::string::npos) {
        reply.replace(at, 6, std::to_string(port_));
      }
    }
    return reply;
  }

  void Converse(SSLSocket **socket, int connection) {
    std::string user;
    std::string line;
    while (authd_double::ReadLine(*socket, &line)) {
      Record(line);
      std::string word = line.substr(0, line.find(' '));
      std::string argument =
          line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (word == "USER") {
        user = argument;
        authd_double::WriteLine(
            *socket, options_.loginWithoutPassword ? "230 Logged in" : "331 Password required");
      } else if (word == "PASS" || word == "XPAS") {
        authd_double::WriteLine(*socket, LoginMatches(user, argument, word == "XPAS")
                                             ? "230 User logged in"
                                             : "530 Login incorrect");
      } else if (word == "BANNER") {
        authd_double::WriteLine(
            *socket, options_.bannerReply.empty() ? options_.greeting : options_.bannerReply);
      } else if (word == "THUMBPRINT") {
        std::lock_guard<std::mutex> hold(mutex_);
        clientToken_ = argument;
        authd_double::WriteLine(*socket, "200 " + Thumbprint());
      } else if (word == "SESSION") {
        // no reply: the PROXY request follows
      } else if (word == "GLOBAL" || word == "CONNECT_TIRN" || word == "PROXY" ||
                 word.rfind("CONNECT", 0) == 0) {
        std::string reply = ServiceReply(connection);
        authd_double::WriteLine(*socket, reply);
        if (reply.rfind("200 ", 0) == 0) {
          Granted(socket);
        }
        return;
      } else {
        authd_double::WriteLine(*socket, "500 Unknown command");
        return;
      }
    }
  }

  void Granted(SSLSocket **socket) {
    if (options_.tlsService) {
      if (!Upgrade(socket)) {
        return;
      }
      std::string token = ClientToken();
      if (!token.empty()) {
        std::string received(token.size(), '\0');
        size_t got = 0;
        while (got < received.size()) {
          ssize_t n = SSL_Read(*socket, received.data() + got, received.size() - got);
          if (n <= 0) {
            return;
          }
          got += static_cast<size_t>(n);
        }
        Record("token " + received);
      }
    }
    if (options_.body) {
      options_.body(*socket);
    }
  }

  TestCertificates *certificates_;
  Options options_;
  SSL_CTX *context_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> tickets_;
  std::string clientToken_;
  std::atomic<int> served_{0};
};

/* An HTTP CONNECT proxy: answers with the given status line and, for 2xx, relays to the target
 * that the request named (on the loopback address). */
class ProxyDouble {
 public:
  explicit ProxyDouble(std::string statusLine) : statusLine_(std::move(statusLine)) {
    listenFd_ = loopback::Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ProxyDouble() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }
  std::string Request() {
    std::lock_guard<std::mutex> hold(mutex_);
    return request_;
  }
  bool Contacted() const { return contacted_.load(); }

 private:
  void Serve() {
    // Waits in short steps, so that a test that never comes here ends at once.
    int fd = -1;
    for (int waited = 0; waited < authd_double::kWaitMs && !stop_ && fd < 0; waited += 100) {
      struct pollfd waitFor = {listenFd_, POLLIN, 0};
      if (poll(&waitFor, 1, 100) == 1) {
        fd = loopback::AcceptBounded(listenFd_);
      }
    }
    if (fd < 0) {
      return;
    }
    contacted_ = true;
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && read(fd, &byte, 1) == 1) {
      request += byte;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      request_ = request;
    }
    std::string reply = statusLine_ + "\r\nVia: proxy-double\r\n\r\n";
    (void)!write(fd, reply.data(), reply.size());
    if (statusLine_.compare(9, 1, "2") == 0) {
      size_t colon = request.find(':', 8);
      int target = loopback::Connect(std::stoi(request.substr(colon + 1)));
      Relay(fd, target);
      close(target);
    }
    close(fd);
  }

  static void Relay(int a, int b) {
    char buffer[16384];
    for (;;) {
      struct pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(both, 2, authd_double::kWaitMs) <= 0) {
        return;
      }
      for (int i = 0; i < 2; i++) {
        if (both[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(both[i].fd, buffer, sizeof buffer);
          if (n <= 0 || write(both[1 - i].fd, buffer, static_cast<size_t>(n)) != n) {
            return;
          }
        }
      }
    }
  }

  std::string statusLine_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
  std::atomic<bool> contacted_{false};
  std::atomic<bool> stop_{false};
};
