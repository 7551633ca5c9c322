/*
 * The client side of the authorization service's line protocol: request lines, replies with
 * three-digit codes over one or more lines, the greeting and its capability words, the version
 * check, BANNER and THUMBPRINT, the log-in and the service requests.
 */
#include <errno.h>
#include <sys/poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "cnx.h"
#include "cnxInt.h"
#include "err.h"
#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "preference.h"
#include "random.h"
#include "str.h"
#include "util.h"

namespace {

// Talks to the daemon over connection->liveFd, directly or through TLS when connection->ssl is
// set, and turns each answer into a bool plus an error kept on the connection. A request leaves
// through CnxAuthdProtoWriteLine; CnxAuthdProtoReadResponse2 then builds the reply from
// CnxReadLine calls and returns its code, with 0 for a failure that is already recorded. Errors go
// through CnxSetError, which also calls CnxCloseLive, so a failed exchange is not resumed. For a
// virtual machine CnxAuthdProtoSecureConnect runs before the CONNECT request, because it records
// the capabilities that choose the request's form. The client token and the noBanner mark are kept
// in the parameters; capabilities, ticket and expected thumbprint in the connection.
constexpr size_t kLineSize = 1024;
// CnxAuthdProtoWriteLine formats at most 1015 characters and a NUL into this size. Its buffer is
// two bytes larger, because CR, LF and a new NUL take the place of that one NUL: 1015 + 3 = 1018.
constexpr size_t kRequestTextSize = 1016;
// Includes the reply code, so it has to be compared with a reply whose codes are still in place,
// not with the output of CnxAuthdStripCodes.
constexpr char kVersionPrefix[] = "220 Ostrel Authentication Daemon Version ";
constexpr unsigned kClientMajor = 1;
constexpr unsigned kClientMinor = 10;
constexpr char kDefaultXpasKey[] = "RaDiDaZu";
// A multiple of three, so Base64 turns the 12 bytes into 16 characters without "=" padding.
constexpr size_t kTokenBytes = 12;
constexpr size_t kMaxThumbprint = 60;
constexpr int kMaxReplyLines = 1024;

// Milliseconds since system start rather than wall-clock time: setting the clock neither shortens
// nor stretches a running deadline.
uint64_t CnxNowMs() {
  return Hostinfo_SystemUpTime() / 1000;
}

/* Waits until the live socket can be read (or written); false when the time-out passed. */
bool CnxWait(CnxConnection *connection, bool forWrite, uint64_t deadline) {
  // Bytes that TLS has already taken off the socket are invisible to poll. Without this test the
  // wait could run into the time-out with the data at hand.
  if (!forWrite && connection->ssl != nullptr && SSL_Pending(connection->ssl) > 0) {
    return true;
  }
  if (connection->ssl != nullptr && SSL_WantRead(connection->ssl)) {
    forWrite = false;  // TLS needs the peer's data before it can go on
  }
  for (;;) {
    // The time left is worked out anew on each pass, so an interrupted poll does not restart the
    // time-out: with 5000 ms allowed and a signal after 2000, the next poll gets 3000. Leaving at
    // now >= deadline also keeps the unsigned difference below from wrapping.
    uint64_t now = CnxNowMs();
    if (now >= deadline) {
      return false;
    }
    struct pollfd waitFor = {connection->liveFd, static_cast<short>(forWrite ? POLLOUT : POLLIN),
                             0};
    int ready = poll(&waitFor, 1, static_cast<int>(deadline - now));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return true;  // let the transfer itself report the failure
    }
  }
}

ssize_t CnxTransfer(CnxConnection *connection, void *buffer, size_t size, bool write) {
  if (connection->ssl != nullptr) {
    return write ? SSL_WriteQuiet(connection->ssl, buffer, size)
                 : SSL_Read(connection->ssl, buffer, size);
  }
  return write ? ::write(connection->liveFd, buffer, size) : read(connection->liveFd, buffer, size);
}

bool CnxRetryable(int error) {
  return error == EAGAIN || error == EINTR;
}

/* Whole capability phrases: the characters around them are no letters, digits or "_". */
bool CnxIsWordChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // have for bytes above 127.
  return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// Ends the exchange as well as recording the failure. A second call replaces the first error,
// which is why callers that get false or 0 from a helper here just return.
void CnxSetError(CnxConnection *connection, int32_t code, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // Formatted before the old text is freed, so an argument may still point into the old errorText.
  char *text = Str_SafeVasprintf(nullptr, format, arguments);
  va_end(arguments);
  free(connection->errorText);
  connection->errorCode = code;
  connection->errorText = text;
  CnxCloseLive(connection);
}

// Sets a further text beside errorText and leaves the error code and the socket alone. The callers
// here use it after CnxSetError.
void CnxSetCause(CnxConnection *connection, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char *text = Str_SafeVasprintf(nullptr, format, arguments);
  va_end(arguments);
  free(connection->cause);
  connection->cause = text;
}

// Finds the phrase only where it stands by itself: "SSL" is not found in "NFCSSL supported",
// because a "C" precedes it. A rejected hit moves the search on by one character, so a later
// occurrence still counts.
bool CnxHasWord(const char *text, const char *word) {
  size_t length = strlen(word);
  for (const char *at = strstr(text, word); at != nullptr; at = strstr(at + 1, word)) {
    bool startsWord = at == text || !CnxIsWordChar(at[-1]);
    bool endsWord = !CnxIsWordChar(at[length]);
    if (startsWord && endsWord) {
      return true;
    }
  }
  return false;
}

// Overwrites all three capabilities on every call, so nothing survives from an earlier greeting.
// The display protocol is IPC when its keyword is absent or lists neither known word; "VNC" alone
// gives VNC only, and both words give both flags.
void CnxRecordCapabilities(CnxConnection *connection, const char *text) {
  connection->zoxArgs = CnxHasWord(text, "ZOXARGS supported");
  connection->soap = CnxHasWord(text, "ServerDaemonProtocol:SOAP");
  connection->mksDisplayProtocol = CNX_MKS_DISPLAY_IPC;
  const char *words = strstr(text, "MKSDisplayProtocol:");
  if (words != nullptr) {
    words += strlen("MKSDisplayProtocol:");
    // Cut at the end of the line, so that a "VNC" or "IPC" in a later line of a multi-line reply
    // is not taken for part of this list.
    std::string rest(words, strcspn(words, "\r\n"));
    bool vnc = CnxHasWord(rest.c_str(), "VNC");
    bool ipc = CnxHasWord(rest.c_str(), "IPC");
    connection->mksDisplayProtocol = vnc && ipc ? CNX_MKS_DISPLAY_IPC | CNX_MKS_DISPLAY_VNC
                                     : vnc      ? CNX_MKS_DISPLAY_VNC
                                                : CNX_MKS_DISPLAY_IPC;
  }
}

// The inverse of the list parsed in CnxRecordCapabilities. The result is the text's length without
// its NUL: both flags give 19 + 4 + 4 = 27, trailing space included, so the buffer needs 28 bytes.
size_t CnxMksDisplayProtocolWords(int flags, char *buffer, size_t size) {
  std::string words = "MKSDisplayProtocol:";
  if (flags & CNX_MKS_DISPLAY_IPC) {
    words += "IPC ";
  }
  if (flags & CNX_MKS_DISPLAY_VNC) {
    words += "VNC ";
  }
  Str_Strcpy(buffer, words.c_str(), size);
  return words.size();
}

// Drops the first four characters of each line, which are the code with its separator or the
// indent of a continuation: "230-Hello\n230 Bye" becomes "Hello\nBye". A line shorter than four
// ends the text there. The caller frees the result.
char *CnxAuthdStripCodes(const char *reply) {
  std::string text;
  const char *line = reply;
  while (*line != '\0') {
    size_t length = strcspn(line, "\n");
    if (length < 4) {
      break;
    }
    // The separator depends on the text gathered so far, so leading lines that hold nothing but a
    // code leave no blank lines behind.
    if (!text.empty()) {
      text += '\n';
    }
    text.append(line + 4, length - 4);
    line += length;
    if (*line == '\n') {
      line++;
    }
  }
  return Util_SafeStrdup(text.c_str());
}

// Sends one formatted line and adds the CR LF itself, so the format must not end with one. On
// false the error is already set.
bool CnxAuthdProtoWriteLine(CnxConnection *connection, const char *format, ...) {
  if (connection->liveFd < 0) {
    CnxSetError(connection, CNX_ERROR_NO_SOCKET, "No connection to ostrel-authd");
    return false;
  }
  char line[kRequestTextSize + 2];
  va_list arguments;
  va_start(arguments, format);
  int length = Str_Vsnprintf(line, kRequestTextSize, format, arguments);
  va_end(arguments);
  if (length < 0) {
    length = static_cast<int>(strlen(line));  // cut back to a whole character
  }
  // The third byte copied is the NUL, which keeps the buffer a string; it is not counted in total
  // and so is not sent.
  memcpy(line + length, "\r\n", 3);
  size_t total = static_cast<size_t>(length) + 2;
  size_t written = 0;
  // Taken once for the whole line: a peer that accepts a few bytes at a time does not gain a fresh
  // time-out with each partial write.
  uint64_t deadline = CnxDeadline();
  bool ok = true;
  while (written < total) {
    ssize_t n = CnxTransfer(connection, line + written, total - written, true);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && CnxRetryable(errno) && CnxWait(connection, true, deadline)) {
      continue;
    } else {
      // A retryable errno gets here only when the wait ran out, so it is reported as a time-out
      // instead of as "try again". A write of 0 bytes is reported the same way.
      int error = n < 0 && !CnxRetryable(errno) ? errno : ETIMEDOUT;
      CnxSetError(connection, CNX_ERROR_IO, "Error writing to ostrel-authd socket. Reason: %s",
                  Err_ErrnoToString(error));
      ok = false;
      break;
    }
  }
  explicit_bzero(line, sizeof line);  // the line may carry a password
  return ok;
}

// An absolute point in time that is passed down through several reads or writes, so that together
// they share one time-out.
uint64_t CnxDeadline(void) {
  return CnxNowMs() + static_cast<uint64_t>(CnxReadTimeoutMs());
}

// Reads one line and stores it without its CR LF. Taking a single byte at a time leaves everything
// after the LF unread for whoever uses the connection next. On false the error is set, and the
// buffer may hold an unterminated piece.
bool CnxReadLine(CnxConnection *connection, char *line, size_t size, uint64_t deadline) {
  if (connection->liveFd < 0) {
    CnxSetError(connection, CNX_ERROR_NO_SOCKET, "No connection to ostrel-authd");
    return false;
  }
  size_t length = 0;
  for (;;) {
    // Wait first, so that no read blocks past the time-out whatever the socket's mode.
    if (!CnxWait(connection, false, deadline)) {
      CnxSetError(connection, CNX_ERROR_IO, "Error reading from ostrel-authd socket. Reason: %s",
                  Err_ErrnoToString(ETIMEDOUT));
      return false;
    }
    char byte;
    ssize_t n = CnxTransfer(connection, &byte, 1, false);
    if (n == 0) {
      CnxSetError(connection, CNX_ERROR_IO, "Connection terminated by server");
      return false;
    }
    if (n < 0) {
      if (CnxRetryable(errno)) {
        continue;
      }
      CnxSetError(connection, CNX_ERROR_IO, "Error reading from ostrel-authd socket. Reason: %s",
                  Err_CurrentErrnoToString());
      return false;
    }
    if (byte == '\n') {
      // An LF counts only right after a CR. The length test comes first because an LF as the very
      // first byte has nothing before it to look at.
      if (length == 0 || line[length - 1] != '\r') {
        CnxSetError(connection, CNX_ERROR_LINE, "Malformed response from server");
        return false;
      }
      line[length - 1] = '\0';
      return true;
    }
    // Keeps the stored bytes, CR included, at size - 1 or fewer. With 1024 bytes the longest line
    // is 1022 characters of text; the CR's place then becomes the NUL.
    if (length + 1 >= size) {
      CnxSetError(connection, CNX_ERROR_LINE,
                  "Buffer overrun while reading from network connection");
      return false;
    }
    line[length++] = byte;
  }
}

// Returns the reply's code, or 0 with the error set. The buffer receives the lines joined by LF
// with their codes left in, so callers can compare texts such as "200 Connect " and may skip four
// characters from the start. The size must be at least 1, since the buffer is emptied before
// anything is read.
int CnxAuthdProtoReadResponse2(CnxConnection *connection, char *buffer, size_t size) {
  char line[kLineSize];
  size_t used = 0;
  bool full = false;
  int code = 0;
  buffer[0] = '\0';
  // The whole reply, however many lines, comes within one time-out and a bounded line count:
  // a service that never ends its reply cannot hold the client.
  uint64_t deadline = CnxDeadline();
  for (int count = 0;; count++) {
    bool first = count == 0;
    if (count == kMaxReplyLines) {
      CnxSetError(connection, CNX_ERROR_LINE,
                  "Badly formed response from ostrel-authd: more than %d lines", kMaxReplyLines);
      return 0;
    }
    if (!CnxReadLine(connection, line, sizeof line, deadline)) {
      return 0;
    }
    size_t length = strlen(line);
    // A line indented by four spaces is plain text within the reply: it carries no code and cannot
    // be the last line. The first line never qualifies, as it has to supply the code.
    bool continuation = !first && strncmp(line, "    ", 4) == 0;
    bool last = false;
    if (!continuation) {
      char *end = nullptr;
      // Requiring a digit first rules out the blanks and signs that strtol would skip. Together
      // with the test of end below, exactly three digits must be followed by a space or "-": "220
      // " and "220-" pass, "22 x" and "2200 " do not.
      long lineCode =
          length >= 4 && isdigit(static_cast<unsigned char>(line[0])) ? strtol(line, &end, 10) : -1;
      // Code 0 is how a failure is answered: a reply may not carry it.
      if (end == nullptr || end != line + 3 || (*end != ' ' && *end != '-') ||
          (first && lineCode == 0)) {
        CnxSetError(connection, CNX_ERROR_LINE, "Badly formed response from ostrel-authd: '%s'",
                    line);
        return 0;
      }
      if (first) {
        code = static_cast<int>(lineCode);
      } else if (lineCode != code) {
        CnxSetError(connection, CNX_ERROR_LINE,
                    "Error code mismatch in multi-line ostrel-authd response. First line error "
                    "code %d, next line %d.",
                    code, static_cast<int>(lineCode));
        return 0;
      }
      // A "-" after the code announces more lines, a space marks the final one.
      last = *end == ' ';
    } else if (length < 4) {
      CnxSetError(connection, CNX_ERROR_LINE, "Badly formed response from ostrel-authd: '%s'",
                  line);
      return 0;
    }
    size_t needed = length + (used != 0 ? 1 : 0);
    // One byte more is wanted for the LF between lines, and the strict comparison leaves room for
    // the NUL. Once a line has not fitted, later ones are dropped too, even short ones, so the
    // text has no gap; reading goes on to the last line to keep the stream in step.
    if (!full && used + needed < size) {
      if (used != 0) {
        buffer[used++] = '\n';
      }
      memcpy(buffer + used, line, length + 1);
      used += length;
    } else {
      if (!full) {
        full = true;
        Log("Buffer full, discarding the rest of the data\n");
        Log("buffer: %s\n", buffer);
      }
      Log("discarded: %s\n", line);
    }
    if (last) {
      return code;
    }
  }
}

// Needs the major version to be equal and the minor one to be no higher than the client's. The
// parts are compared as separate numbers: against 1.10, "1.9" and "1.10" pass, while "1.11" and
// "2.0" fail and set the error.
bool CnxAuthdCheckAuthdVersion(CnxConnection *connection, const char *greeting) {
  size_t prefixLength = sizeof kVersionPrefix - 1;
  unsigned major = 0;
  unsigned minor = 0;
  if (strncmp(greeting, kVersionPrefix, prefixLength) == 0 &&
      sscanf(greeting + prefixLength, "%u.%u", &major, &minor) == 2 && major == kClientMajor &&
      minor <= kClientMinor) {
    return true;
  }
  const char *version = strstr(greeting, "Version ");
  CnxSetError(connection, CNX_ERROR_VERSION,
              "ostrel-authd version (%s) does not match that of client (%u.%u)",
              version != nullptr ? version + strlen("Version ") : "", kClientMajor, kClientMinor);
  return false;
}

// Returns a copy for the caller to free. An empty preference counts as unset, because
// CnxScramblePassword gives no result for an empty key.
char *CnxXpasKey(void) {
  char *key = Preference_GetString(kDefaultXpasKey, "authd.xpasKey");
  if (key == nullptr || key[0] == '\0') {
    free(key);
    key = Util_SafeStrdup(kDefaultXpasKey);
  }
  return key;
}

// XORs each byte with the repeating key and 0x80, then encodes the result as Base64 so that it
// fits in a text line. CnxUnscramblePassword undoes it with the same key. NULL means an empty key
// or a failed encoding; otherwise the caller owns the text.
char *CnxScramblePassword(const char *password, const char *key) {
  size_t keyLength = strlen(key);
  if (keyLength == 0) {
    return nullptr;
  }
  size_t length = strlen(password);
  // Rounded up to a multiple of three, so that the Base64 text needs no "=", which
  // CnxUnscramblePassword refuses. Eight characters give (8 + 2) / 3 * 3 = 9 bytes and 12
  // characters of text; the added bytes are zero before the XOR.
  size_t padded = (length + 2) / 3 * 3;
  auto *bytes = static_cast<uint8_t *>(Util_SafeCalloc(padded != 0 ? padded : 1, 1));
  memcpy(bytes, password, length);
  for (size_t i = 0; i < padded; i++) {
    bytes[i] ^= static_cast<uint8_t>(key[i % keyLength]) ^ 0x80;
  }
  char *text = nullptr;
  bool encoded = Base64_EncodeAlloc(bytes, padded, &text);
  explicit_bzero(bytes, padded);
  free(bytes);
  return encoded ? text : nullptr;
}

// Applies the same XOR after decoding, since XOR is its own inverse. Padding bytes come back as
// zeros, so they end the string at the password's true length. NULL stands for text that cannot
// have come from CnxScramblePassword, or for an empty key.
char *CnxUnscramblePassword(const char *text, const char *key) {
  size_t length = strlen(text);
  size_t keyLength = strlen(key);
  if (length % 4 != 0 || keyLength == 0 || strchr(text, '=') != nullptr ||
      !Base64_ValidEncoding(text, length)) {
    return nullptr;
  }
  uint8_t *bytes = nullptr;
  size_t count = 0;
  if (!Base64_DecodeAlloc(text, &bytes, &count)) {
    return nullptr;
  }
  auto *password = static_cast<char *>(Util_SafeMalloc(count + 1));
  for (size_t i = 0; i < count; i++) {
    password[i] = static_cast<char>(bytes[i] ^ static_cast<uint8_t>(key[i % keyLength]) ^ 0x80);
  }
  password[count] = '\0';
  explicit_bzero(bytes, count);
  free(bytes);
  return password;
}

// Runs BANNER and, where the service offers it, THUMBPRINT. True means that the connection can go
// on, not that a thumbprint was obtained: several branches return early without one. Only the path
// to the end fills serverVerifyParam.
bool CnxAuthdProtoSecureConnect(CnxConnectParams *params, CnxConnection *connection, bool sendToken,
                                bool skipNfcSslCheck) {
  static const char *const function = "CnxAuthdProtoSecureConnect";
  if (params->noBanner) {
    Log("%s: BANNER check skipped.\n", function);
    return true;
  }
  char reply[kLineSize];
  if (!CnxAuthdProtoWriteLine(connection, "BANNER ")) {
    return false;
  }
  int code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
  if (code == 0) {
    return false;
  }
  if (code != 220) {
    Log("%s: Target authd does not support BANNER (%d).\n", function, code);
    // Kept in the parameters, so a further attempt with them goes without BANNER. Just 500 lets
    // the present connection continue; any other code ends it.
    params->noBanner = true;
    if (code != 500) {
      CnxSetError(connection, CNX_ERROR_REPLY, "Unexpected reply to BANNER: %d", code);
      return false;
    }
    return true;
  }
  if (!CnxAuthdCheckAuthdVersion(connection, reply)) {
    Log("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", function);
    return false;
  }
  CnxRecordCapabilities(connection, reply);
  // With skipNfcSslCheck false, as for the host agent, a service lacking this phrase gets no
  // thumbprint exchange. The virtual machine path passes true and depends on the "SSL" test alone.
  if (!skipNfcSslCheck && !CnxHasWord(reply, "NFCSSL supported")) {
    Log("%s: NFC Server does not support the SSL commands\n", function);
    return true;
  }
  if (!CnxHasWord(reply, "SSL")) {
    Log("%s: Unencrypted connection, skipping thumbprint exchange.\n", function);
    return true;
  }
  // Each exchange gets its own token, so the old one is released before the pointer is set again.
  if (params->remote.clientToken != nullptr) {
    // The token of an earlier connection: a secret the service may still accept.
    explicit_bzero(params->remote.clientToken, strlen(params->remote.clientToken));
    free(params->remote.clientToken);
    params->remote.clientToken = nullptr;
  }
  if (sendToken) {
    uint8_t random[kTokenBytes];
    if (!Random_Crypto(sizeof random, random)) {
      Panic("%s: the random device failed\n", function);
    }
    if (!Base64_EncodeAlloc(random, sizeof random, &params->remote.clientToken)) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
    }
  } else {
    params->remote.clientToken = Util_SafeStrdup("");
  }
  if (!CnxAuthdProtoWriteLine(connection, "THUMBPRINT %s", params->remote.clientToken)) {
    return false;
  }
  code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
  if (code == 0) {
    return false;
  }
  if (code != 200) {
    Log("%s: Failed to retrieve server thumbprint (%d).\n", function, code);
    CnxSetError(connection, CNX_ERROR_REPLY, "Failed to retrieve server thumbprint (%d).", code);
    return false;
  }
  // Allocated once per connection and used again afterwards; clearing it removes whatever an
  // earlier exchange left in its fields.
  if (connection->serverVerifyParam == nullptr) {
    connection->serverVerifyParam =
        static_cast<SSLVerifyParam *>(Util_SafeCalloc(1, sizeof(SSLVerifyParam)));
  }
  memset(connection->serverVerifyParam, 0, sizeof *connection->serverVerifyParam);
  // Skipping four characters stays inside the string because CnxAuthdProtoReadResponse2 accepts no
  // first line without a three-digit code and a separator. At most 60 characters are taken, then a
  // NUL is added.
  size_t length = strnlen(reply + 4, kMaxThumbprint);
  memcpy(connection->serverVerifyParam->expectedThumbprint, reply + 4, length);
  connection->serverVerifyParam->expectedThumbprint[length] = '\0';
  return true;
}

// USER goes first, and the password follows only if the answer is 331. A 230 to USER already
// counts as logged in.
bool CnxAuthdProtoAuthenticate(CnxConnectParams *params, CnxConnection *connection) {
  if (params->credentialKind != CNX_CREDENTIAL_PASSWORD) {
    return true;  // a local daemon or a ticket needs none
  }
  const char *password = params->password != nullptr ? params->password : "";
  char *scrambled = nullptr;
  if (params->scramble) {
    char *key = CnxXpasKey();
    scrambled = CnxScramblePassword(password, key);
    explicit_bzero(key, strlen(key));
    free(key);
  }
  char reply[kLineSize];
  bool ok = CnxAuthdProtoWriteLine(connection, "USER %s", params->userName);
  int code = ok ? CnxAuthdProtoReadResponse2(connection, reply, sizeof reply) : 0;
  if (code == 331) {
    ok = scrambled != nullptr ? CnxAuthdProtoWriteLine(connection, "XPAS %s", scrambled)
                              : CnxAuthdProtoWriteLine(connection, "PASS %s", password);
    code = ok ? CnxAuthdProtoReadResponse2(connection, reply, sizeof reply) : 0;
  }
  // Wiped on every path, including those where it was never sent, and before the switch returns.
  if (scrambled != nullptr) {
    explicit_bzero(scrambled, strlen(scrambled));
    free(scrambled);
  }
  switch (code) {
    // Covers a failed write as well as a failed read. The error is already set, and reply may hold
    // nothing usable, so this case must not reach the default branch that prints it.
    case 0:
      return false;
    case 230:
      return true;
    case 530:
      CnxSetError(connection, CNX_ERROR_LOGIN, "Login (username/password) incorrect");
      CnxSetCause(connection, "Login incorrect");
      return false;
    default:
      CnxSetError(connection, CNX_ERROR_REPLY, "%s", reply);
      return false;
  }
}

namespace {

/* CR, LF, space and "%" become "%" and two hexadecimal digits. */
std::string CnxEscapeArg(const char *text) {
  std::string escaped;
  for (const char *at = text; *at != '\0'; at++) {
    if (*at == '\r' || *at == '\n' || *at == ' ' || *at == '%') {
      // Room for "%", two digits and the NUL. Escaping "%" itself keeps the result unambiguous: "a
      // b%" becomes "a%20b%25".
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(*at));
      escaped += hex;
    } else {
      escaped += *at;
    }
  }
  return escaped;
}

/* A reply's text without its codes, owned by the caller. */
struct StrippedReply {
  explicit StrippedReply(const char *reply) : text(CnxAuthdStripCodes(reply)) {}
  // Frees the text, so an object is to be used in place: a copy would hold the same pointer.
  ~StrippedReply() { free(text); }
  char *text;
};

bool CnxReplyStartsWith(const char *reply, const char *prefix) {
  return strncmp(reply, prefix, strlen(prefix)) == 0;
}

// Splits "630 Ticket abc,host1,902" into ticket "abc", host "host1" and port 902. The caller must
// have checked the prefix, which is skipped unseen.
bool CnxAuthdParseTicket(CnxConnection *connection, const char *reply) {
  const char *ticket = reply + strlen("630 Ticket ");
  const char *firstComma = strchr(ticket, ',');
  const char *secondComma = firstComma != nullptr ? strchr(firstComma + 1, ',') : nullptr;
  char *end = nullptr;
  unsigned long port = secondComma != nullptr && isdigit(static_cast<unsigned char>(secondComma[1]))
                           ? strtoul(secondComma + 1, &end, 10)
                           : 0;
  // The port has to be the last thing in the reply and lie within 1 to 65535. A third comma or a
  // second reply line leaves end short of the NUL and is refused.
  if (secondComma == nullptr || end == nullptr || *end != '\0' || port == 0 || port > 65535) {
    CnxSetError(connection, CNX_ERROR_REPLY, "%s", reply);
    return false;
  }
  // The former ticket is released only after the new one has passed every check, so a malformed
  // reply leaves it as it was.
  free(connection->ticket.ticket);
  free(connection->ticket.host);
  connection->ticket.ticket =
      Util_SafeStrdup(std::string(ticket, static_cast<size_t>(firstComma - ticket)).c_str());
  connection->ticket.host = Util_SafeStrdup(
      std::string(firstComma + 1, static_cast<size_t>(secondComma - firstComma - 1)).c_str());
  connection->ticket.port = static_cast<int>(port);
  // The function returns true just as a granted connect does; this flag is what tells the two
  // apart.
  connection->ticket.pending = true;
  return true;
}

// For a virtual machine these names mean that no client token is generated; for the host agent
// they skip the BANNER exchange altogether. A NULL name is none of them.
bool CnxIsPlainNfcService(const char *name) {
  return name != nullptr && (strcmp(name, "zox-gelm") == 0 || strcmp(name, "tirn-nfc") == 0 ||
                             strcmp(name, "ha-nfc") == 0);
}

bool CnxSendVMConnect(CnxConnectParams *params, CnxConnection *connection) {
  const char *name = params->service.name != nullptr ? params->service.name : "";
  std::string service = name;
  // An id of 0 means none. Name "abc" with id 7 is sent as "abc,id:7".
  if (params->service.id != 0) {
    service += ",id:" + std::to_string(params->service.id);
  }
  const char *path = params->service.configPath != nullptr ? params->service.configPath : "";
  // Relies on zoxArgs having been recorded from the banner. Without that capability, or without
  // start, the shorter form below is used, and extraArgs, debug and stats have no effect. If debug
  // and stats are both set, debug wins.
  if (params->service.start && connection->zoxArgs) {
    const char *keyword = params->service.debug   ? "CONNECT_DEBUG_ARGV "
                          : params->service.stats ? "CONNECT_STATS_ARGV "
                                                  : "CONNECT_ARGV ";
    std::string line = keyword;
    for (int i = 0; i < params->service.extraArgCount; i++) {
      line += params->service.extraArgs[i];
      line += " ";
    }
    line += CnxEscapeArg(path) + " " + CnxEscapeArg(service.c_str()) + " ";
    if (line.size() + 3 > kLineSize) {
      CnxSetError(connection, CNX_ERROR_CREDENTIALS, "Request to ostrel-authd is too long");
      return false;
    }
    return CnxAuthdProtoWriteLine(connection, "%s", line.c_str());
  }
  return CnxAuthdProtoWriteLine(connection, "%s%s %s",
                                params->service.start ? "CONNECT " : "CONNECT_NOSTART ", path,
                                service.c_str());
}

/* What a refusing reply to CONNECT or START means: its error code, and a fixed text (NULL: the
 * reply's own text without its codes). */
struct CnxReplyMeaning {
  int code;
  int32_t error;
  const char *text;
};
// A code without a row becomes CNX_ERROR_REPLY with the reply's own text. Codes should stay
// unique, as the loop in CnxVMReply does not stop at a match and the last one would win.
constexpr CnxReplyMeaning cnxVMReplyMeanings[] = {
    {511, CNX_ERROR_REPLY, nullptr},
    {513, CNX_ERROR_NONBLOCKING, nullptr},
    {550, CNX_ERROR_LOGIN, nullptr},
    {551, CNX_ERROR_NOT_FOUND, nullptr},
    {552, CNX_ERROR_CONSOLE, "Check to see if it is running in a Local Console."},
    {553, CNX_ERROR_NOT_FOUND, "Virtual machine config file does not exist."},
};

/* The outcome of a reply to CONNECT or START ("200 Connect " or "200 Start " grants). */
bool CnxVMReply(CnxConnection *connection, int code, const char *reply, const char *success) {
  // The reader has set its error already; going on would replace it with a vaguer one.
  if (code == 0) {
    return false;
  }
  if (code == 200 && CnxReplyStartsWith(reply, success)) {
    return true;
  }
  // A ticket is accepted only in answer to CONNECT. The comparison with success is how this shared
  // function knows which request it is judging.
  if (code == 630 && strcmp(success, "200 Connect ") == 0 &&
      CnxReplyStartsWith(reply, "630 Ticket ")) {
    return CnxAuthdParseTicket(connection, reply);
  }
  // Has to live until CnxSetError has formatted its message, since text may point into it.
  StrippedReply stripped(reply);
  int32_t error = CNX_ERROR_REPLY;
  const char *text = stripped.text;
  for (const CnxReplyMeaning &meaning : cnxVMReplyMeanings) {
    if (meaning.code == code) {
      error = meaning.error;
      text = meaning.text != nullptr ? meaning.text : stripped.text;
    }
  }
  CnxSetError(connection, error, "%s", text);
  return false;
}

/* "<word> <argument>", granted by "200 Connect ..."; 550 is a refused log-in, 500 means what the
 * caller says, anything else is unexpected. */
bool CnxRequestConnect(CnxConnection *connection, const char *word, const char *argument,
                       int32_t errorFor500) {
  if (!CnxAuthdProtoWriteLine(connection, "%s %s", word, argument != nullptr ? argument : "")) {
    return false;
  }
  char reply[kLineSize];
  int code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
  if (code == 0) {
    return false;
  }
  if (code == 200 && CnxReplyStartsWith(reply, "200 Connect ")) {
    return true;
  }
  // The message keeps the reply's code, unlike the stripped text that CnxVMReply reports.
  CnxSetError(connection,
              code == 550   ? CNX_ERROR_LOGIN
              : code == 500 ? errorFor500
                            : CNX_ERROR_REPLY,
              "%s", reply);
  return false;
}

}  // namespace

// Picks the request sequence by serviceKind. On false the error is set by whichever step failed.
bool CnxAuthdProtoConnect(CnxConnectParams *params, CnxConnection *connection) {
  char reply[kLineSize];
  int code;
  switch (params->serviceKind) {
    case CNX_SERVICE_NAMED:
      return CnxRequestConnect(connection, "GLOBAL", params->service.name, CNX_ERROR_REPLY);
    case CNX_SERVICE_VM:
      // The order matters: CnxSendVMConnect reads the zoxArgs flag that the banner exchange
      // records.
      if (!CnxAuthdProtoSecureConnect(params, connection,
                                      !CnxIsPlainNfcService(params->service.name), true) ||
          !CnxSendVMConnect(params, connection)) {
        return false;
      }
      code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
      return CnxVMReply(connection, code, reply, "200 Connect ");
    case CNX_SERVICE_HOST_AGENT:
      if (!CnxIsPlainNfcService(params->service.name) &&
          !CnxAuthdProtoSecureConnect(params, connection, true, false)) {
        return false;
      }
      // A 500 here is reported as a version error, whereas for GLOBAL it is an ordinary unexpected
      // reply.
      return CnxRequestConnect(connection, "CONNECT_TIRN", params->service.name, CNX_ERROR_VERSION);
    case CNX_SERVICE_PROXIED:
      // No reply is read after SESSION. The single one read after PROXY decides the outcome, so a
      // read added in between would take that reply away.
      if (params->service.ticket != nullptr &&
          !CnxAuthdProtoWriteLine(connection, "SESSION %s", params->service.ticket)) {
        return false;
      }
      if (!CnxAuthdProtoWriteLine(connection, "PROXY %s", params->service.name)) {
        return false;
      }
      code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
      if (code == 0) {
        return false;
      }
      if (code == 200) {
        return true;
      }
      CnxSetError(connection, CNX_ERROR_REPLY, "%s", reply);
      if (code == 550) {
        // The service would not let this session through: the user hears it refused access.
        CnxSetCause(connection, "Access refused by %s", CnxServiceText(params).c_str());
      }
      return false;
    default:
      NOT_REACHED();
  }
}

// Sends START, or STARTDEBUG when debug is set, and either reads the answer at once or leaves it
// for later.
bool CnxAuthdProtoStart(CnxConnectParams *params, bool wait, CnxConnection *connection) {
  if (!CnxAuthdProtoWriteLine(
          connection, "%s%s", params->service.debug ? "STARTDEBUG " : "START ",
          params->service.configPath != nullptr ? params->service.configPath : "")) {
    return false;
  }
  if (wait) {
    return CnxAuthdProtoStartComplete(connection, false);
  }
  // The reply is still unread at this point. The stored function has to run before another request
  // uses the connection, or that request would read START's answer as its own.
  connection->startComplete = CnxAuthdProtoStartComplete;
  return true;
}

// Reads the outstanding START reply, either directly for a waiting caller or later through
// connection->startComplete. Passing "200 Start " also means that a 630 ticket reply is treated as
// an error here.
bool CnxAuthdProtoStartComplete(CnxConnection *connection, bool /*exported*/) {
  char reply[kLineSize];
  int code = CnxAuthdProtoReadResponse2(connection, reply, sizeof reply);
  return CnxVMReply(connection, code, reply, "200 Start ");
}
