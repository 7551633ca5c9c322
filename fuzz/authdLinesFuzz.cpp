/*
 * What the authorization service answers a client through a whole log-in: the greeting and its
 * version, the USER and XPAS exchange, BANNER and THUMBPRINT, and the reply to a VM connect (a
 * grant or a ticket); besides, a proxy's HTTP status line and an XPAS text as the service
 * reads it.
 *
 * Input: up to three parts separated by NUL bytes: the service's bytes (then the end of the
 * stream), a status line, an XPAS text.
 *
 * Invariants: every step that fails has recorded its cause and closed the socket; a thumbprint
 * kept fits its field; a ticket kept has a host and a port; a parsed status line has a
 * three-digit status; an XPAS text that unscrambles scrambles back to itself.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnx.h"
#include "fuzzTarget.h"
#include "ssl.h"

namespace {

constexpr size_t kMaxServiceBytes = 64 * 1024;
constexpr const char *kKey = "RaDiDaZu";

void SetUp() {
  Cnx_SetReadTimeout(1000);
}

/* A failed step: its cause is recorded and the socket is closed. */
bool Failed(CnxConnection *connection) {
  FUZZ_CHECK(Cnx_GetErrorCode(connection) != CNX_ERROR_NONE);
  FUZZ_CHECK(connection->liveFd < 0);
  return false;
}

bool Exchange(const std::string &bytes) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  size_t length = bytes.size() < kMaxServiceBytes ? bytes.size() : kMaxServiceBytes;
  FUZZ_CHECK(write(pair[1], bytes.data(), length) == static_cast<ssize_t>(length));
  // The client reads the end after the bytes; what it writes waits unread in the socket.
  shutdown(pair[1], SHUT_WR);
  CnxConnection *connection = Cnx_NewConnection();
  connection->liveFd = pair[0];
  CnxConnectParams *params = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params, "127.0.0.1", 902, nullptr, "alice", "secret");
  Cnx_SetVMService(params, "/vms/a.vmx", "svc", false, false, false, 0);

  bool ok = true;
  char greeting[1024];
  int code = CnxAuthdProtoReadResponse2(connection, greeting, sizeof greeting);
  if (code == 0) {
    ok = Failed(connection);
  } else if (!CnxAuthdCheckAuthdVersion(connection, greeting)) {
    FUZZ_CHECK(Cnx_GetErrorCode(connection) == CNX_ERROR_VERSION);
    ok = false;
  } else {
    CnxRecordCapabilities(connection, greeting);
    if (!CnxAuthdProtoAuthenticate(params, connection)) {
      ok = Failed(connection);
    } else if (!CnxAuthdProtoConnect(params, connection)) {
      ok = Failed(connection);
    }
  }
  if (connection->serverVerifyParam != nullptr) {
    FUZZ_CHECK(strnlen(connection->serverVerifyParam->expectedThumbprint,
                       sizeof connection->serverVerifyParam->expectedThumbprint) <
               sizeof connection->serverVerifyParam->expectedThumbprint);
  }
  if (connection->ticket.pending) {
    FUZZ_CHECK(connection->ticket.ticket != nullptr && connection->ticket.host != nullptr);
    FUZZ_CHECK(connection->ticket.port > 0 && connection->ticket.port <= 65535);
  }
  Cnx_FreeConnectParams(params);
  Cnx_FreeConnection(connection);
  close(pair[1]);
  return ok;
}

bool StatusLine(const std::string &line) {
  int status = -1;
  char *reason = nullptr;
  char *message = nullptr;
  bool parses = CnxParseHttpStatusLine(line.c_str(), &status, &reason, &message);
  if (parses) {
    FUZZ_CHECK(status >= 0 && status <= 999);
    FUZZ_CHECK(reason != nullptr);
    FUZZ_CHECK(strlen(reason) <= line.size());
  } else {
    FUZZ_CHECK(message != nullptr && message[0] != '\0');
  }
  free(reason);
  free(message);
  return parses;
}

bool Xpas(const std::string &text) {
  char *password = CnxUnscramblePassword(text.c_str(), kKey);
  if (password == nullptr) {
    return false;
  }
  // A password that fills every byte of the text (no zero byte of padding in it) scrambles
  // back to the same text.
  char *again = CnxScramblePassword(password, kKey);
  FUZZ_CHECK(strlen(again) == (strlen(password) + 2) / 3 * 4);
  FUZZ_CHECK(strlen(again) <= text.size());
  if (strlen(password) * 4 == text.size() * 3) {
    FUZZ_CHECK(text == again);
  }
  explicit_bzero(password, strlen(password));
  free(password);
  free(again);
  return true;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, std::string(1, '\0'), 3);
  parts.resize(3);
  bool valid = Exchange(parts[0]);
  valid = StatusLine(parts[1]) || valid;
  valid = Xpas(parts[2]) || valid;
  return valid;
}

std::vector<std::string> Seeds() {
  const std::string nul(1, '\0');
  const std::string greeting =
      "220 Ostrel Authentication Daemon Version 1.10 , SSL Required , NFCSSL supported\r\n";
  char *scrambled = CnxScramblePassword("secret", kKey);
  std::string xpas = scrambled;
  free(scrambled);
  return {
      greeting + "331 Password required\r\n230 User logged in\r\n220 " +
          "Ostrel Authentication Daemon Version 1.10 , SSL Required\r\n" +
          "200 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01\r\n" +
          "200 Connect /vms/a.vmx\r\n" + nul + "HTTP/1.1 200 Connection established" + nul + xpas,
      greeting + "331 Password required\r\n230-User logged in\r\n    welcome\r\n230 ok\r\n" +
          "500 no banner\r\n630 Ticket tkt-1,10.0.0.1,902\r\n" + nul +
          "HTTP/1.0 407 Proxy Authentication Required\r" + nul + "AAAA",
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("authdLines", SetUp, Run, Seeds)
