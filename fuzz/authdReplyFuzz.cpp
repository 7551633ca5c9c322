/*
 * What a remote peer sends the connection layer: a reply of the authorization service (one or
 * more coded lines), the header block of an HTTP response, and a URL.
 *
 * Input: up to three parts separated by NUL bytes: the service's bytes (then the end of the
 * stream), the HTTP response, the URL.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "cnx.h"
#include "fuzzTarget.h"
#include "http.h"

namespace {

/* The socket buffer takes this much at once: the service's part is cut there. */
constexpr size_t kMaxServiceBytes = 64 * 1024;

void SetUp() {
  Cnx_SetReadTimeout(1000);
}

int ReadReply(const std::string &bytes, char *buffer, size_t size) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  size_t length = bytes.size() < kMaxServiceBytes ? bytes.size() : kMaxServiceBytes;
  FUZZ_CHECK(write(pair[1], bytes.data(), length) == static_cast<ssize_t>(length));
  close(pair[1]);
  CnxConnection *connection = Cnx_NewConnection();
  connection->liveFd = pair[0];
  int code = CnxAuthdProtoReadResponse2(connection, buffer, size);
  FUZZ_CHECK((code == 0) == (Cnx_GetErrorCode(connection) != CNX_ERROR_NONE));
  Cnx_FreeConnection(connection);
  return code;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, std::string(1, '\0'), 3);
  parts.resize(3);

  char reply[1024];
  int code = ReadReply(parts[0], reply, sizeof reply);
  if (code != 0) {
    FUZZ_CHECK(code >= 0 && code <= 999);
    FUZZ_CHECK(strnlen(reply, sizeof reply) < sizeof reply);
    FUZZ_CHECK(atoi(reply) == code);
  }

  const std::string &response = parts[1];
  int64_t length = -1;
  HttpFindHeader(response.data(), response.size(), "Content-Length", &length);
  const char *connectionValue = nullptr;
  if (HttpFindHeader(response.data(), response.size(), "Connection", &connectionValue)) {
    FUZZ_CHECK(connectionValue >= response.data() &&
               connectionValue <= response.data() + response.size());
  }
  uint64_t first = 0;
  uint64_t last = 0;
  HttpParseContentRange(response.data(), response.size(), "Content-Range", &first, &last);

  char *scheme = nullptr;
  char *host = nullptr;
  char *path = nullptr;
  int port = 0;
  bool urlParses = HttpParseUrl(parts[2].c_str(), &scheme, &host, &port, &path);
  if (urlParses) {
    FUZZ_CHECK(port >= 0 && port <= 65535);
    FUZZ_CHECK(path[0] == '/' || parts[2].find('/') != std::string::npos);
    char *encoded = HttpEncode(path, false);
    free(encoded);
    free(scheme);
    free(host);
    free(path);
  }
  return code != 0;
}

std::vector<std::string> Seeds() {
  const std::string nul(1, '\0');
  return {
      "220 Ostrel Authentication Daemon Version 1.10 , SSL Required , NFCSSL supported\r\n" + nul +
          "HTTP/1.1 206 Partial\r\nContent-Length: 512\r\nContent-Range: bytes 0-511/4096\r\n"
          "Connection: close\r\n\r\n" +
          nul + "https://disk.example:8443/a%20b",
      "220-first\r\n    more\r\n220 last\r\n" + nul + "HTTP/1.0 200 OK\r\n\r\n" + nul +
          "disk.example/x",
      "630 Ticket t,127.0.0.1,902\r\n",
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("authdReply", SetUp, Run, Seeds)
