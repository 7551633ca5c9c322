/*
 * HTTP helpers: URLs and percent-encoding, proxy selection, request texts, header lookup.
 */
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cnx.h"
#include "http.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "str.h"
#include "util.h"

namespace {

// Splits, checks and rebuilds URLs, decides whether a connection goes to the target or to a proxy,
// writes request texts and reads response headers. HttpParseUrl is the common base:
// HttpParseHttpUrl and HttpResolveUrl add the scheme check and default ports, and
// HttpBuildGetRequest uses HttpResolveUrl as its validity test. Strings handed out through char **
// or returned as char * are heap copies that the caller frees, while the header lookup yields
// pointers into the response. No state is kept between calls.
char *HttpDup(const std::string &text) {
  return Util_SafeStrdup(text.c_str());
}

// Gives 0 to 15 for a hex digit of either case, or -1. Callers test for >= 0, since 0 is a valid
// digit.
int HttpHexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes valid escapes and copies malformed ones unchanged. "%41" gives high 4 and low 1, so 4 *
// 16 + 1 = 65, "A"; in "%zz" the "%" is copied alone and scanning goes on at the first "z".
std::string HttpDecode(const char *text, size_t length) {
  std::string decoded;
  size_t i = 0;
  // A "%" among the last two bytes cannot start an escape: those bytes stay as they are.
  while (i + 2 < length) {
    int high = text[i] == '%' ? HttpHexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HttpHexValue(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 3;
    } else {
      decoded += text[i++];
    }
  }
  // Adds the last bytes that the loop could not examine as an escape, or nothing if an escape
  // ended the text.
  decoded.append(text + i, length - i);
  return decoded;
}

bool HttpIsUnreserved(unsigned char c) {
  return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool HttpIsReserved(unsigned char c) {
  // strchr also matches the terminating NUL of its list, so without the first test a zero byte
  // would count as reserved.
  return c != '\0' && strchr("!*'();:@&=+$,/?%#[]", c) != nullptr;
}

void HttpFreeAll(char *a, char *b, char *c) {
  free(a);
  free(b);
  free(c);
}

/* The proxy URL from the environment, or NULL. */
const char *HttpProxyVariable(bool isHttps) {
  if (!Preference_GetBool(true, "http.useProxy") || !CnxEnvironmentIsTrusted()) {
    return nullptr;
  }
  // A variable that is set but empty counts as no proxy, the same as an unset one.
  const char *value = Posix_Getenv(isHttps ? "https_proxy" : "http_proxy");
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

// 206 is the partial-content answer that a range request gets, 200 the answer with the full
// content.
bool HttpIsSuccessStatus(int status) {
  return status == 200 || status == 206;
}

// Gives decoded parts: "host:8443/a%20b" yields scheme "http", host "host", port 8443 and path "/a
// b". Port 0 means that the URL named none, and a missing path becomes "/". The outputs are filled
// only after all checks have passed, so on failure the strings are null and there is nothing to
// free; HttpResolveUrl relies on this.
bool HttpParseUrl(const char *url, char **scheme, char **host, int *port, char **path) {
  *scheme = *host = *path = nullptr;
  *port = 0;
  std::string schemeText = "http";
  const char *rest = url;
  const char *separator = strstr(url, "://");
  if (separator != nullptr) {
    schemeText = HttpDecode(url, static_cast<size_t>(separator - url));
    rest = separator + 3;
  }
  // The URL is split before decoding, so an escaped ":" or "/" in the host does not act as a
  // separator.
  size_t hostLength = strcspn(rest, ":/");
  std::string hostText = HttpDecode(rest, hostLength);
  const char *at = rest + hostLength;
  int portValue = 0;
  if (*at == ':') {
    at++;
    if (!isdigit(static_cast<unsigned char>(*at))) {
      return false;
    }
    long value = 0;
    while (isdigit(static_cast<unsigned char>(*at))) {
      value = value * 10 + (*at++ - '0');
      // Testing after each digit keeps value small, so a long run of digits cannot overflow it.
      if (value > 65535) {
        return false;
      }
    }
    if (*at != '/' && *at != '\0') {
      return false;
    }
    portValue = static_cast<int>(value);
  }
  *scheme = HttpDup(schemeText);
  *host = HttpDup(hostText);
  *path = HttpDup(*at == '/' ? HttpDecode(at, strlen(at)) : "/");
  *port = portValue;
  return true;
}

// Accepts the schemes in lower case only, unlike HttpResolveUrl, which ignores case. The port is
// never 0 on success: 443 or 80 replaces a missing one.
bool HttpParseHttpUrl(const char *url, char **scheme, char **host, int *port, char **path,
                      bool *isHttps) {
  if (!HttpParseUrl(url, scheme, host, port, path)) {
    return false;
  }
  bool https = strcmp(*scheme, "https") == 0;
  if (!https && strcmp(*scheme, "http") != 0) {
    // The parse succeeded, so the three strings exist and must be released here; they are then
    // nulled to give the caller the same result as a failed parse.
    HttpFreeAll(*scheme, *host, *path);
    *scheme = *host = *path = nullptr;
    return false;
  }
  if (*port == 0) {
    *port = https ? 443 : 80;
  }
  *isHttps = https;
  return true;
}

// Separates the host to connect to from the host named in the URL; they differ when a proxy is
// used. On success the caller owns both host strings, and on failure both are null.
bool HttpResolveUrl(const char *url, char **connectHost, char **urlHost, int *connectPort,
                    bool *isHttps, bool *usesProxy) {
  *connectHost = *urlHost = nullptr;
  char *scheme;
  char *host;
  char *path;
  int port;
  if (!HttpParseUrl(url, &scheme, &host, &port, &path) ||
      (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0)) {
    // A non-null scheme tells a parsed URL with an unsupported scheme, which has strings to free,
    // from one that did not parse.
    if (scheme != nullptr) {
      HttpFreeAll(scheme, host, path);
    }
    Log("HTTP: Invalid URL '%s'.\n", url);
    return false;
  }
  *isHttps = strcasecmp(scheme, "https") == 0;
  if (port == 0) {
    port = *isHttps ? 443 : 80;
  }
  HttpFreeAll(scheme, nullptr, path);
  const char *proxy = HttpProxyVariable(*isHttps);
  *usesProxy = proxy != nullptr;
  if (proxy != nullptr) {
    char *proxyScheme;
    char *proxyHost;
    char *proxyPath;
    int proxyPort;
    // The proxy URL must be a bare host with an optional port: any path other than "/" makes it
    // invalid. A bad proxy setting fails the whole call and does not fall back to a direct
    // connection.
    bool valid = HttpParseUrl(proxy, &proxyScheme, &proxyHost, &proxyPort, &proxyPath) &&
                 (strcasecmp(proxyScheme, "http") == 0 || strcasecmp(proxyScheme, "https") == 0) &&
                 strcmp(proxyPath, "/") == 0;
    if (!valid) {
      if (proxyScheme != nullptr) {
        HttpFreeAll(proxyScheme, proxyHost, proxyPath);
      }
      free(host);
      Log("HTTP: Invalid HTTP proxy URL '%s'.\n", proxy);
      return false;
    }
    if (proxyPort == 0) {
      proxyPort = strcasecmp(proxyScheme, "https") == 0 ? 443 : 80;
    }
    *connectHost = proxyHost;
    *connectPort = proxyPort;
    // The host is left out because its ownership has just passed to connectHost.
    HttpFreeAll(proxyScheme, nullptr, proxyPath);
  } else {
    *connectHost = Util_SafeStrdup(host);
    *connectPort = port;
  }
  *urlHost = host;
  return true;
}

// Puts the whole URL, not just its path, in the request line. Returns null if the URL or the
// configured proxy is invalid.
char *HttpBuildGetRequest(const char *url, const char *userAgent) {
  char *connectHost;
  char *urlHost;
  int port;
  bool isHttps;
  bool usesProxy;
  if (!HttpResolveUrl(url, &connectHost, &urlHost, &port, &isHttps, &usesProxy)) {
    return nullptr;
  }
  // The resolved hosts are not needed; the call served to validate the URL.
  free(connectHost);
  free(urlHost);
  return userAgent != nullptr
             ? Str_SafeAsprintf(nullptr, "GET %s HTTP/1.0\r\nUser-Agent: %s\r\n\r\n", url,
                                userAgent)
             : Str_SafeAsprintf(nullptr, "GET %s HTTP/1.0\r\n\r\n", url);
}

// Asks for length bytes from start. HEAD ignores the range, so its start and length are not
// checked.
bool HttpBuildRangeRequest(const char *path, const char *host, int mode, uint64_t start,
                           uint64_t length, bool head, bool throughProxy, char **text) {
  *text = nullptr;
  // The unsigned sum wraps when the range passes the 64-bit limit, and then it is smaller than
  // start.
  if (!head && (length == 0 || start + length < start)) {
    return false;  // no byte range to ask for
  }
  // Mode 1 alone selects HTTP/1.1. Mode 0 also asks for keep-alive, since a 1.0 connection
  // otherwise closes after the response.
  const char *version = mode == 1 ? "1.1" : "1.0";
  std::string keepAlive;
  if (mode == 0) {
    keepAlive = std::string("Connection: Keep-Alive\r\n") +
                (throughProxy ? "Proxy-Connection: Keep-Alive" : "") + "\r\n";
  }
  *text = head ? Str_SafeAsprintf(nullptr, "HEAD %s HTTP/%s\r\nHost: %s\r\n%s\r\n", path, version,
                                  host, keepAlive.c_str())
               : Str_SafeAsprintf(
                     nullptr,
                     "GET %s HTTP/%s\r\nRange: bytes=%" PRIu64 "-%" PRIu64 "\r\nHost: %s\r\n%s\r\n",
                     path, version, start, start + length - 1, host, keepAlive.c_str());
  return true;
}

namespace {

/* The value of "name:" at a line start within length bytes, and its length up to "\r\n". */
const char *HttpHeaderValue(const char *response, size_t length, const char *name,
                            size_t *valueLength) {
  size_t nameLength = strlen(name);
  size_t at = 0;
  while (at < length) {
    const char *line = response + at;
    const char *end = static_cast<const char *>(memmem(line, length - at, "\r\n", 2));
    // A last line without "\r\n" may be cut short, so it is not matched.
    if (end == nullptr) {
      return nullptr;
    }
    size_t lineLength = static_cast<size_t>(end - line);
    // The length test comes first, so that line[nameLength] lies inside the line. The colon test
    // keeps a name from matching a longer header that begins with it.
    if (lineLength > nameLength && strncasecmp(line, name, nameLength) == 0 &&
        line[nameLength] == ':') {
      const char *value = line + nameLength + 1;
      while (value < end && *value == ' ') {
        value++;
      }
      *valueLength = static_cast<size_t>(end - value);
      return value;
    }
    at += lineLength + 2;
  }
  return nullptr;
}

}  // namespace

// The type behind value depends on name: int64_t for Content-Length, and const char * for the
// three connection headers, pointing into response with no terminator at the value's end. Other
// names leave it untouched. With a null value this is a pure presence test.
bool HttpFindHeader(const char *response, size_t length, const char *name, void *value) {
  size_t valueLength;
  const char *found = HttpHeaderValue(response, length, name, &valueLength);
  if (found == nullptr) {
    return false;
  }
  if (value != nullptr) {
    if (strcasecmp(name, "Content-Length") == 0) {
      // strtoll needs a terminated text, which the response does not offer at the value's end.
      std::string digits(found, valueLength);
      char *end = nullptr;
      // strtoll reports overflow through errno and does not clear it, so an old error would look
      // like a failure.
      errno = 0;
      long long number = strtoll(digits.c_str(), &end, 10);
      if (end == digits.c_str() || errno != 0) {
        return false;
      }
      *static_cast<int64_t *>(value) = number;
    } else if (strcasecmp(name, "Transfer-Encoding") == 0 || strcasecmp(name, "Connection") == 0 ||
               strcasecmp(name, "Proxy-Connection") == 0) {
      *static_cast<const char **>(value) = found;
    }
  }
  return true;
}

bool HttpParseContentRange(const char *response, size_t length, const char *name, uint64_t *first,
                           uint64_t *last) {
  size_t valueLength;
  const char *found = HttpHeaderValue(response, length, name, &valueLength);
  if (found == nullptr) {
    return false;
  }
  std::string value(found, valueLength);
  return sscanf(value.c_str(), " bytes %" SCNu64 "-%" SCNu64, first, last) == 2;
}

char *HttpPercentDecode(const char *text, size_t length) {
  return HttpDup(HttpDecode(text, length));
}

// Strict mode encodes everything but unreserved characters. Otherwise reserved ones stay too, and
// "%" stays only if it starts a valid escape: "a%20b" is unchanged while "100%" becomes "100%25".
char *HttpEncode(const char *text, bool strict) {
  std::string encoded;
  size_t length = strlen(text);
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = HttpIsUnreserved(c);
    if (!keep && !strict && HttpIsReserved(c)) {
      keep = c != '%' ||
             (i + 2 < length && HttpHexValue(text[i + 1]) >= 0 && HttpHexValue(text[i + 2]) >= 0);
    }
    if (keep) {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  return HttpDup(encoded);
}

// Scheme and host are encoded strictly, so a "/" in the host becomes "%2F" and cannot start the
// path. The path keeps its separators. Port 0 leaves the port out.
char *HttpBuildUrl(const char *scheme, const char *host, unsigned port, const char *path) {
  char *encodedScheme = HttpEncode(scheme, true);
  char *encodedHost = HttpEncode(host, true);
  char *encodedPath = HttpEncode(path != nullptr && path[0] != '\0' ? path : "/", false);
  char *url =
      port != 0
          ? Str_SafeAsprintf(nullptr, "%s://%s:%u%s", encodedScheme, encodedHost, port, encodedPath)
          : Str_SafeAsprintf(nullptr, "%s://%s%s", encodedScheme, encodedHost, encodedPath);
  HttpFreeAll(encodedScheme, encodedHost, encodedPath);
  return url;
}

// Leaves "%" alone, so existing escapes are not encoded twice; "a b" becomes "a%20b". Unlike
// HttpEncode it writes lower-case hex digits.
char *HttpEscapePath(const char *text) {
  std::string escaped;
  for (const char *at = text; *at != '\0'; at++) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c < 32 || c == ' ' || c >= 127 || strchr("\"<>\\^`{|}", c) != nullptr) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02x", c);
      escaped += hex;
    } else {
      escaped += static_cast<char>(c);
    }
  }
  return HttpDup(escaped);
}
