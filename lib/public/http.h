/*
 * HTTP access to remote disk files: the library's error codes and their texts.
 */
#pragma once

enum HttpError : int {
  HTTP_ERROR_SUCCESS = 0,
  HTTP_ERROR_NOTINITED = 1,
  HTTP_ERROR_CONNECT = 2,
  HTTP_ERROR_FILE_NOT_FOUND = 3,
  HTTP_ERROR_INVAL = 4,
  HTTP_ERROR_IO = 5,
  HTTP_ERROR_ASOCK = 6,
  HTTP_ERROR_CORRUPT_DATA = 7,
  HTTP_ERROR_ERROR_RESPONSE = 8,
  HTTP_ERROR_IO_TIMEOUT = 9,
  HTTP_ERROR_DISCONNECTED = 10,
  HTTP_ERROR_GENERIC = 11,
};

/* The code's text with its message id ("@&!*@*@(msg.http.<id>)..."), static. An unknown code
 * logs a warning and gives the "unknown" text. */
const char *Http_Err2MsgString(int code);
/* The same text without the message id. */
const char *Http_Err2String(int code);

#include <cstddef>
#include <cstdint>

/* 200 and 206. */
bool HttpIsSuccessStatus(int status);

/* "scheme://host:port/path": scheme ("http" without "://"), host and path percent-decoded, the
 * path "/" when absent, the port 0 when not given (at most 65535, followed by "/" or the end).
 * New strings (free with free()); false when the URL does not parse. */
bool HttpParseUrl(const char *url, char **scheme, char **host, int *port, char **path);
/* HttpParseUrl for "http" or "https" only; the port defaults to 80 or 443. */
bool HttpParseHttpUrl(const char *url, char **scheme, char **host, int *port, char **path,
                      bool *isHttps);
/* Where to connect for a URL: the proxy of http_proxy or https_proxy (while the preference
 * "http.useProxy" allows it, and never in a set-uid program), else the URL's own host. */
bool HttpResolveUrl(const char *url, char **connectHost, char **urlHost, int *connectPort,
                    bool *isHttps, bool *usesProxy);
/* "GET <url> HTTP/1.0" with an optional User-Agent; NULL when the URL does not resolve. */
char *HttpBuildGetRequest(const char *url, const char *userAgent);
/* A ranged GET (or a HEAD) of length bytes from start; mode 1 speaks HTTP/1.1, mode 0 asks to
 * keep the connection alive. */
bool HttpBuildRangeRequest(const char *path, const char *host, int mode, uint64_t start,
                           uint64_t length, bool head, bool throughProxy, char **text);
/* Finds "name:" at the start of a line within the first length bytes, its line ended by "\r\n".
 * value (optional) receives, for "Content-Length", an int64_t; for "Transfer-Encoding",
 * "Connection" and "Proxy-Connection", a const char * into the response. */
bool HttpFindHeader(const char *response, size_t length, const char *name, void *value);
/* The header's value " bytes <first>-<last>". */
bool HttpParseContentRange(const char *response, size_t length, const char *name, uint64_t *first,
                           uint64_t *last);
/* New strings. */
char *HttpPercentDecode(const char *text, size_t length);
/* Strict: everything but letters, digits and "-._~" is encoded; lenient keeps the reserved
 * characters and a "%" that starts an escape. */
char *HttpEncode(const char *text, bool strict);
char *HttpBuildUrl(const char *scheme, const char *host, unsigned port, const char *path);
/* The older escape of path text: control bytes, space, "\"<>\\^`{|}", 127 and bytes of 128 up. */
char *HttpEscapePath(const char *text);
