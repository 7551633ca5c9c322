/*
 * Connections to an authorization service: the daemon of a remote host (TCP, directly or through
 * an HTTPS proxy) or a local daemon started by the program over a socket pair. A connection is
 * greeted, switched to TLS, logged in and granted a service with the service's line protocol,
 * then hands its socket to the caller.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl.h"

enum CnxCredentialKind : int32_t {
  CNX_CREDENTIAL_NONE = 0,
  CNX_CREDENTIAL_PASSWORD = 1,
  CNX_CREDENTIAL_LOCAL = 2,  // none needed
  CNX_CREDENTIAL_TICKET = 3,
};

enum CnxHostKind : int32_t {
  CNX_HOST_UNSET = 0,
  CNX_HOST_REMOTE = 1,
  CNX_HOST_LOCAL = 2,
};

enum CnxServiceKind : int32_t {
  CNX_SERVICE_UNSET = 0,
  CNX_SERVICE_NAMED = 1,
  CNX_SERVICE_VM = 2,
  CNX_SERVICE_HOST_AGENT = 4,
  CNX_SERVICE_CONNECT_ONLY = 5,
  CNX_SERVICE_PROXIED = 6,
  CNX_SERVICE_TICKET = 7,         // connect only, with an extra string
  CNX_SERVICE_CONNECT_EXTRA = 8,  // connect only, with an extra string
};

/* Connection error codes; 0 is none. */
enum CnxError : int32_t {
  CNX_ERROR_NONE = 0,
  CNX_ERROR_SSL_STREAM = 1,
  CNX_ERROR_CONNECT = 2,      // host lookup, TCP connect or TLS verification
  CNX_ERROR_CREDENTIALS = 3,  // no user name and password; request line too long
  CNX_ERROR_LOGIN = 4,        // log-in refused; reply 550
  CNX_ERROR_NO_SOCKET = 5,
  CNX_ERROR_VERSION = 6,  // version mismatch; TLS required but not offered; 500
  CNX_ERROR_LOCAL_DAEMON = 8,
  CNX_ERROR_NOT_FOUND = 9,  // replies 551 and 553
  CNX_ERROR_IO = 10,
  CNX_ERROR_REPLY = 11,    // unexpected or malformed reply; bad ticket
  CNX_ERROR_LINE = 12,     // malformed or overlong line
  CNX_ERROR_CONSOLE = 13,  // reply 552
  CNX_ERROR_PROXY = 14,
  CNX_ERROR_NONBLOCKING = 15,  // reply 513; the socket cannot be made non-blocking
};

constexpr int CNX_DEFAULT_PORT = 902;

struct CnxConnectParams {
  int32_t credentialKind;
  char *userName;
  char *password;  // wiped before it is freed
  bool scramble;   // send the password scrambled (XPAS)
  int32_t hostKind;
  struct {
    char *hostName;
    int port;
    SSLVerifyParam *verifyParam;  // the caller's, or NULL: a record of our own is judged then
    char *clientToken;
    bool useProxy;
    char *proxyHost;
    int proxyPort;
    char *proxyBypass;  // comma-separated host suffixes reached directly
    char *bindAddress;
  } remote;
  struct {
    char *socketPath;  // not supported: must stay NULL
    SSLVerifyParam *verifyParam;
  } local;
  bool noBanner;  // the service does not answer BANNER
  int32_t serviceKind;
  struct {
    char *name;
    char *configPath;
    bool start;
    bool debug;
    bool stats;
    uint32_t id;
    char **extraArgs;
    int extraArgCount;
    char *ticket;
    char *extra;
  } service;
};

/* Display protocol bits of the greeting. */
constexpr int CNX_MKS_DISPLAY_IPC = 1;
constexpr int CNX_MKS_DISPLAY_VNC = 2;

struct CnxConnection {
  int handedFd;  // the socket a finished connection gives its caller
  int liveFd;    // the socket while the connection is made
  int32_t errorCode;
  char *errorText;
  SSLSocket *ssl;
  bool sslCapable;
  bool zoxArgs;
  int mksDisplayProtocol;
  bool soap;
  SSLVerifyParam *serverVerifyParam;  // expects the thumbprint the service sent
  struct {
    char *ticket;
    char *host;
    int port;
    bool pending;
  } ticket;
  char *hostName;
  bool (*startComplete)(CnxConnection *connection, bool exported);
  char *cause;  // why it failed, one line for the user; NULL when the error says it best
};

CnxConnectParams *Cnx_AllocConnectParams(void);
void Cnx_FreeConnectParams(CnxConnectParams *params);
CnxConnection *Cnx_NewConnection(void);
/* Closes any descriptor it still holds. */
void Cnx_FreeConnection(CnxConnection *connection);

void Cnx_SetRemoteHost(CnxConnectParams *params, const char *hostName, int port,
                       SSLVerifyParam *verifyParam, const char *userName, const char *password);
void Cnx_SetRemoteHostNoVerify(CnxConnectParams *params, const char *hostName, int port,
                               const char *userName, const char *password);
void Cnx_SetLocalHost(CnxConnectParams *params, const char *socketPath, const char *userName,
                      const char *password);
void Cnx_SetLocalHostVerify(CnxConnectParams *params, const char *socketPath,
                            SSLVerifyParam *verifyParam, const char *userName,
                            const char *password);
void Cnx_SetBindAddress(CnxConnectParams *params, const char *address);
void Cnx_SetProxy(CnxConnectParams *params, const char *host, int port, const char *bypass);
void Cnx_SetNamedService(CnxConnectParams *params, const char *name);
void Cnx_SetVMService(CnxConnectParams *params, const char *configPath, const char *serviceName,
                      bool start, bool debug, bool stats, uint32_t id);
void Cnx_SetHostAgentService(CnxConnectParams *params, const char *name);
void Cnx_SetProxiedService(CnxConnectParams *params, const char *serviceName, const char *ticket);
void Cnx_SetConnectOnly(CnxConnectParams *params);
void Cnx_SetTicketService(CnxConnectParams *params, const char *extra);
void Cnx_SetExtraArgs(CnxConnectParams *params, const char *const *arguments, int count);

/* Remote parameters (host) or local ones (host NULL), a VM service with a config path, else a
 * named service ("server-gelm" unless named). */
CnxConnectParams *CnxUtil_NewAuthParams(const char *hostName, int port, const char *userName,
                                        const char *password, const char *configPath,
                                        const char *serviceName);

/* Greets, logs in and asks for the service; false leaves the error in the connection. */
bool Cnx_Connect(CnxConnectParams *params, CnxConnection *connection);
int32_t Cnx_GetError(const CnxConnection *connection, char **text);
int32_t Cnx_GetErrorCode(const CnxConnection *connection);
const char *Cnx_GetErrorText(const CnxConnection *connection);
/* Why the last Cnx_Connect of this thread failed, in one line for the user ("Login incorrect",
 * "Connection refused by HOST:PORT", ...); NULL after a success. Never holds a password. */
const char *Cnx_GetLastFailureCause(void);
/* Sets (or with NULL clears) that line: for a failure found once the connection was handed over,
 * such as the TLS handshake of the granted service. */
void Cnx_SetLastFailureCause(const char *cause);
/* The line for a TLS handshake that the verify record refused or that did not get that far. */
const char *Cnx_CertificateFailureCause(const SSLVerifyParam *verifyParam);
/* The handed-over descriptor; with take, the connection forgets it. */
int Cnx_TakeSocket(CnxConnection *connection, bool take);
bool Cnx_GetServerVerifyParam(const CnxConnection *connection, SSLVerifyParam *out);
const char *Cnx_GetClientToken(const CnxConnectParams *params);

/* Connects and returns a ready socket (TLS when the service speaks it); 0 or the error code. */
int32_t CnxConnectService(CnxConnectParams *params, CnxConnection *connection, SSLSocket **socket);
int32_t Cnx_ConnectNamedService(const char *hostName, int port, SSLVerifyParam *verifyParam,
                                const char *userName, const char *password, const char *serviceName,
                                SSLSocket **socket);
int32_t Cnx_ConnectProxiedService(const char *hostName, int port, SSLVerifyParam *verifyParam,
                                  const char *serviceName, const char *ticket, SSLSocket **socket);
bool Cnx_CanConnectLocally(void);
bool Cnx_StartVM(CnxConnectParams *params, bool wait, CnxConnection *connection);
/* From now on the daemon path is not taken from the preferences. */
void Cnx_DisableAuthdPathPreference(void);

/* Line protocol. */
bool CnxAuthdCheckAuthdVersion(CnxConnection *connection, const char *greeting);
bool CnxAuthdProtoSecureConnect(CnxConnectParams *params, CnxConnection *connection, bool sendToken,
                                bool skipNfcSslCheck);
bool CnxAuthdProtoAuthenticate(CnxConnectParams *params, CnxConnection *connection);
bool CnxAuthdProtoConnect(CnxConnectParams *params, CnxConnection *connection);
bool CnxAuthdProtoStart(CnxConnectParams *params, bool wait, CnxConnection *connection);
bool CnxAuthdProtoStartComplete(CnxConnection *connection, bool exported);
/* Reads one reply (several lines joined by "\n") into buffer; its code, 0 on failure. */
int CnxAuthdProtoReadResponse2(CnxConnection *connection, char *buffer, size_t size);
/* Writes one request line (command word with its space, argument, "\r\n"). */
bool CnxAuthdProtoWriteLine(CnxConnection *connection, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* XPAS: the password, zero-padded to whole groups of three, XORed with the key, in Base64. New
 * strings (NULL when the text is not such a form). */
char *CnxScramblePassword(const char *password, const char *key);
char *CnxUnscramblePassword(const char *text, const char *key);
/* The scrambling key: the setting "authd.xpasKey", or the key the services know by default. */
char *CnxXpasKey(void);
/* Notes the capability words of a greeting or BANNER reply. */
void CnxRecordCapabilities(CnxConnection *connection, const char *text);
/* The word stands in text whole: no letter, digit or "_" right before or after it. */
bool CnxHasWord(const char *text, const char *word);
size_t CnxMksDisplayProtocolWords(int flags, char *buffer, size_t size);
/* Parses "HTTP/<version> <3 digits> <reason>"; false with a message. */
bool CnxParseHttpStatusLine(const char *line, int *status, char **reason, char **message);
/* Every read from a service waits at most this long (the setting "authd.readTimeoutMs", 60 s by
 * default, unless set here; 0 restores the setting). */
void Cnx_SetReadTimeout(uint32_t milliseconds);
/* Forget the values taken once per process from the environment (tests). */
void CnxResetProcessState(void);
/* Whether the environment may steer connections: not when the program runs set-uid or set-gid.
 * Tests may pretend it does. */
bool CnxEnvironmentIsTrusted(void);
void CnxSetPretendSetuid(bool pretend);
