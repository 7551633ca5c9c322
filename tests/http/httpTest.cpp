/*
 * HTTP helpers: error texts, URLs, percent-encoding, proxies from the environment, request texts
 * and header lookup.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "cnx.h"
#include "http.h"

namespace {

// Takes over a malloc'd string. Null becomes a visible text, since a std::string cannot be built
// from a null pointer.
std::string Take(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

TEST(HttpErrorTest, CodesHaveTextsAndUnknownCodesSaySo) {
  EXPECT_STREQ(Http_Err2MsgString(9), "@&!*@*@(msg.http.ioTimeOut)HTTP I/O timed out");
  EXPECT_STREQ(Http_Err2String(9), "HTTP I/O timed out");
  EXPECT_STREQ(Http_Err2MsgString(12), "@&!*@*@(msg.http.unknown)Unknown error");
  // Success is narrower than the 2xx range: 204 is refused.
  EXPECT_TRUE(HttpIsSuccessStatus(200));
  EXPECT_TRUE(HttpIsSuccessStatus(206));
  EXPECT_FALSE(HttpIsSuccessStatus(204));
}

TEST(HttpUrlTest, UrlsParseIntoTheirParts) {
  // Host and path are expected in decoded form, and port 0 means that the URL named none.
  struct Case {
    const char *url;
    bool parses;
    const char *scheme;
    const char *host;
    int port;
    const char *path;
  };
  // The rows cover the defaults (scheme http, path /), decoding of %41 to A, the port limit of
  // 65535, and ports that are empty or followed by other characters.
  const Case cases[] = {
      {"https://disk.example:8443/a/b%20c", true, "https", "disk.example", 8443, "/a/b c"},
      {"disk.example/x", true, "http", "disk.example", 0, "/x"},
      {"http://h%41st", true, "http", "hAst", 0, "/"},
      {"http://h:65535", true, "http", "h", 65535, "/"},
      {"http://h:65536/", false, "", "", 0, ""},
      {"http://h:80x/", false, "", "", 0, ""},
      {"http://h:/", false, "", "", 0, ""},
  };
  for (const Case &c : cases) {
    char *scheme;
    char *host;
    char *path;
    int port;
    ASSERT_EQ(HttpParseUrl(c.url, &scheme, &host, &port, &path), c.parses) << c.url;
    // The outputs start uninitialised, so they are read and freed only after a successful parse.
    if (c.parses) {
      EXPECT_EQ(Take(scheme), c.scheme) << c.url;
      EXPECT_EQ(Take(host), c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(Take(path), c.path) << c.url;
    }
  }
  char *scheme;
  char *host;
  char *path;
  int port;
  bool isHttps;
  // Unlike HttpParseUrl, which reports 0 for a missing port, this call fills in the scheme's
  // default, and it refuses schemes other than http and https.
  ASSERT_TRUE(HttpParseHttpUrl("https://h/p", &scheme, &host, &port, &path, &isHttps));
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(isHttps);
  free(scheme);
  free(host);
  free(path);
  EXPECT_FALSE(HttpParseHttpUrl("ftp://h/p", &scheme, &host, &port, &path, &isHttps));
}

TEST(HttpUrlTest, EncodingClasses) {
  // With false, slashes and valid escapes such as %41 are kept, while the % of %zz becomes %25.
  // With true, both / and every % are encoded, so %41 turns into %2541.
  EXPECT_EQ(Take(HttpEncode("a/b c%41%zz~", false)), "a/b%20c%41%25zz~");
  EXPECT_EQ(Take(HttpEncode("a/b c%41", true)), "a%2Fb%20c%2541");
  EXPECT_EQ(Take(HttpEncode("\xc3\xa9", true)), "%C3%A9");
  EXPECT_EQ(Take(HttpEscapePath("a b\"\x7f\x01")), "a%20b%22%7f%01");
  // The cut-off escape %4 at the end is copied as it stands.
  EXPECT_EQ(Take(HttpPercentDecode("a%20b%4", 7)), "a b%4");
  // Host and path are encoded while the URL is built. Port 0 is left out, and a null path becomes
  // /.
  EXPECT_EQ(Take(HttpBuildUrl("https", "h st", 8443, "/p q")), "https://h%20st:8443/p%20q");
  EXPECT_EQ(Take(HttpBuildUrl("http", "h", 0, nullptr)), "http://h/");
}

TEST(HttpProxyTest, TheEnvironmentNamesTheProxyUnlessSetuid) {
  // The proxy field is the value given to https_proxy, null meaning unset. When resolves is false,
  // the remaining fields are not compared.
  struct Case {
    const char *proxy;
    const char *url;
    bool setuid;
    bool resolves;
    const char *connectHost;
    int connectPort;
    bool usesProxy;
  };
  // A proxy URL with a path makes an https look-up fail. Under set-uid the proxy is ignored, so
  // the connection goes straight to the URL's own host and port 444.
  const Case cases[] = {
      {"http://proxy.example:3128/", "https://disk.example/d", false, true, "proxy.example", 3128,
       true},
      {"http://proxy.example:3128/path", "https://disk.example/d", false, false, "", 0, false},
      {"http://proxy.example:3128/path", "http://disk.example/d", false, true, "disk.example", 80,
       false},  // https_proxy does not steer plain HTTP
      {"http://proxy.example:3128/", "https://disk.example:444/d", true, true, "disk.example", 444,
       false},
      {nullptr, "gopher://disk.example/", false, false, "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.setuid ? " set-uid" : ""));
    if (c.proxy != nullptr) {
      // The environment belongs to the whole process, so each round sets or removes both
      // variables; otherwise a value from the shell or the previous row would decide the result.
      setenv("https_proxy", c.proxy, 1);
    } else {
      unsetenv("https_proxy");
    }
    unsetenv("http_proxy");
    CnxSetPretendSetuid(c.setuid);
    char *connectHost = nullptr;
    char *urlHost = nullptr;
    int port = 0;
    bool isHttps = false;
    bool usesProxy = false;
    ASSERT_EQ(HttpResolveUrl(c.url, &connectHost, &urlHost, &port, &isHttps, &usesProxy),
              c.resolves);
    if (c.resolves) {
      EXPECT_EQ(Take(connectHost), c.connectHost);
      // The URL's host stays the same with a proxy; only the host to connect to changes.
      EXPECT_EQ(Take(urlHost), "disk.example");
      EXPECT_EQ(port, c.connectPort);
      EXPECT_EQ(usesProxy, c.usesProxy);
    }
    CnxSetPretendSetuid(false);
  }
  unsetenv("https_proxy");
}

TEST(HttpRequestTest, RequestTextsAndHeaders) {
  char *text;
  ASSERT_TRUE(HttpBuildRangeRequest("/d", "h", 1, 0, 512, false, false, &text));
  EXPECT_EQ(Take(text), "GET /d HTTP/1.1\r\nRange: bytes=0-511\r\nHost: h\r\n\r\n");
  // The range end is inclusive: offset 512 with length 512 ends at 512 + 512 - 1 = 1023. The last
  // flag adds both keep-alive headers.
  ASSERT_TRUE(HttpBuildRangeRequest("/d", "h", 0, 512, 512, false, true, &text));
  EXPECT_EQ(Take(text),
            "GET /d HTTP/1.0\r\nRange: bytes=512-1023\r\nHost: h\r\nConnection: "
            "Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // A HEAD request carries no Range header, so length 0 is accepted here but refused for the GET
  // below.
  ASSERT_TRUE(HttpBuildRangeRequest("/d", "h", 2, 0, 0, true, false, &text));
  EXPECT_EQ(Take(text), "HEAD /d HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_FALSE(HttpBuildRangeRequest("/d", "h", 1, 0, 0, false, false, &text))
      << "no byte to ask for";
  unsetenv("http_proxy");
  // The request line holds the full URL even with http_proxy unset.
  EXPECT_EQ(Take(HttpBuildGetRequest("http://h/f", "agent")),
            "GET http://h/f HTTP/1.0\r\nUser-Agent: agent\r\n\r\n");
  EXPECT_EQ(Take(HttpBuildGetRequest("bad://h/f", nullptr)), "<null>");

  // X-Content-Length comes first as a decoy: a search that matched inside a longer name would
  // return 1 instead of 512. The lower-case content-length checks that case is ignored.
  const char response[] =
      "HTTP/1.1 206 Partial\r\nX-Content-Length: 1\r\ncontent-length: 512\r\n"
      "Content-Range: bytes 512-1023/4096\r\nConnection: close\r\n\r\nbody";
  int64_t length = 0;
  EXPECT_TRUE(HttpFindHeader(response, sizeof response - 1, "Content-Length", &length));
  EXPECT_EQ(length, 512);
  const char *connection = nullptr;
  EXPECT_TRUE(HttpFindHeader(response, sizeof response - 1, "Connection", &connection));
  // The result points at the value with the rest of the response behind it, so only the first 7
  // bytes are compared.
  EXPECT_EQ(strncmp(connection, "close\r\n", 7), 0);
  uint64_t first = 0;
  uint64_t last = 0;
  EXPECT_TRUE(HttpParseContentRange(response, sizeof response - 1, "Content-Range", &first, &last));
  EXPECT_EQ(first, 512u);
  EXPECT_EQ(last, 1023u);
  // Thirty bytes end inside the second line, after the 22 bytes of the status line, so
  // Content-Range is out of reach. A null output asks only whether the header exists.
  EXPECT_FALSE(HttpFindHeader(response, 30, "Content-Range", nullptr))
      << "only the first bytes are searched";
  EXPECT_FALSE(HttpFindHeader(response, sizeof response - 1, "Transfer-Encoding", nullptr));
}

}  // namespace
