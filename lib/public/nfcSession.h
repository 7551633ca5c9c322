/*
 * NFC sessions: the 264-byte control block and its payloads, the variable data that follows it,
 * the session record with its state machine, last error and rate window, the list of sessions
 * paired through the authorization service, the greeting handshake, and the network layer with
 * its TCP transport.
 */
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nfcLib.h"

struct CnxConnection;
struct MXUserRWLock;
struct MXUserExclLock;
struct MXUserCondVar;
struct SSLSocket;
struct SSLVerifyParam;
struct NfcFileHandle;
struct NfcFssrvrResponse;

/*
 * The control block.
 */

constexpr size_t NFC_MESSAGE_SIZE = 264;
constexpr size_t NFC_GREETING_SIZE = 128;
constexpr size_t NFC_CLIENT_TOKEN_SIZE = 32;
constexpr size_t NFC_FILE_INFO_SIZE = 48;
constexpr size_t NFC_FILE_INFO_KIND_DATA_SIZE = 24;
constexpr uint32_t NFC_SESSION_MAGIC = 0x12345678;
constexpr uint32_t NFC_STREAM_BLOCK_SIZE = 0x40000;
constexpr size_t NFC_ERROR_TEXT_MAX = 1024; /* an error report's text, NUL included, is shorter */
constexpr uint16_t NFC_FAILURE_END = 255;   /* closes a failure array */

enum NfcMessageType : uint32_t {
  NFC_HANDSHAKE = 0,
  PUT_FILE = 1,
  GET_FILE = 2,
  NFC_SESSION_COMPLETE = 4,
  NFC_RATE_CONTROL = 6,
  NFC_FILE_DATA = 7,
  NFC_PING = 8,
  NFC_ERROR = 20,
  NFC_FSSRVR_OPEN = 21,
  NFC_FSSRVR_OPEN_REPLY = 22,
  NFC_FSSRVR_IO = 23,
  NFC_FSSRVR_CLOSE = 24,
  NFC_PUTFILES_INFO = 25,
  NFC_GETFILES_INFO = 26,
  PUTFILE_DONE = 27,
  NFC_FSSRVR_DDB_ENUM = 28,
  NFC_FSSRVR_DDB_GET = 29,
  NFC_FSSRVR_DDB_SET = 30,
  NFC_FILE_DELETE = 31,
  NFC_FILE_RENAME = 32,
  NFC_FILE_COPY = 33,
  NFC_FILE_CREATEDIR = 34,
  NFC_FILE_OP_STATUS = 36,
  NFC_ENUM_DISKEXTS = 37,
  NFC_FILENAME_LIST = 38,
  NFC_FSSRVR_MULTI_IO = 39,
  NFC_FSSRVR_ASM = 40,
  NFC_FSSRVR_CHM = 41,
  NFC_FSSRVR_DDB_REMOVE = 42,
  NFC_CLIENT_TOKEN = 43,
  NFC_FSSRVR_UNMAP_REQ = 44,
  NFC_FSSRVR_CKSM_XTNT_REQ = 45,
};

/* Whether type is one of the numbers above. */
bool NfcMessageTypeIsKnown(uint32_t type);

/* Flags of PUT_FILE and GET_FILE the session core reads; other bits pass through. */
constexpr uint32_t NFC_FLAG_OVERWRITE = 0x10;
constexpr uint32_t NFC_FLAG_GRAIN_SIZE = 0x4000;
constexpr uint32_t NFC_FLAG_KEEP_PARENT = 0x40000;
constexpr size_t NFC_GRAIN_SIZE_TEXT = 32;

/* Error families of NFC_ERROR. */
enum NfcErrorFamily : uint32_t {
  NFC_ERROR_FAMILY_DISK = 0,
  NFC_ERROR_FAMILY_NFC = 1,
  NFC_ERROR_FAMILY_FILEIO = 2,
};

/* The block as it travels: a type word and the payload, all little-endian. */
struct NfcMessage {
  uint8_t bytes[NFC_MESSAGE_SIZE];
};

/* Zeroes the block and stores the type. */
void NfcInitMessage(NfcMessage *message, uint32_t type);
uint32_t NfcMessageGetType(const NfcMessage *message);
/* Little-endian fields at a block offset. */
uint16_t NfcMessageGetU16(const NfcMessage *message, size_t offset);
uint32_t NfcMessageGetU32(const NfcMessage *message, size_t offset);
uint64_t NfcMessageGetU64(const NfcMessage *message, size_t offset);
void NfcMessagePutU16(NfcMessage *message, size_t offset, uint16_t value);
void NfcMessagePutU32(NfcMessage *message, size_t offset, uint32_t value);
void NfcMessagePutU64(NfcMessage *message, size_t offset, uint64_t value);

/* Payloads the session core builds and reads. Each Encode starts from NfcInitMessage. */
struct NfcPutFilePayload {
  uint32_t kind;
  uint32_t flags;
  uint32_t destPathLength;
  uint64_t fileSize;
  uint64_t diskUsage;
  uint32_t parentPathLength;
  uint32_t devicePathLength;
  uint8_t deviceFlag;
};
void NfcEncodePutFile(NfcMessage *message, const NfcPutFilePayload *payload);
void NfcDecodePutFile(const NfcMessage *message, NfcPutFilePayload *payload);

struct NfcGetFilePayload {
  uint32_t kind;
  uint32_t sourcePathLength;
  uint32_t flags;
};
void NfcEncodeGetFile(NfcMessage *message, const NfcGetFilePayload *payload);
void NfcDecodeGetFile(const NfcMessage *message, NfcGetFilePayload *payload);

struct NfcErrorPayload {
  uint32_t family;
  uint32_t code;
  uint32_t textLength; /* NUL included */
};
void NfcEncodeError(NfcMessage *message, const NfcErrorPayload *payload);
void NfcDecodeError(const NfcMessage *message, NfcErrorPayload *payload);

/* Types 31 to 34, 37 and 38: a name list follows. */
struct NfcNameListPayload {
  uint32_t listLength; /* the disk path length for type 37 */
  uint32_t flags;
  uint16_t count;
};
void NfcEncodeNameList(NfcMessage *message, uint32_t type, const NfcNameListPayload *payload);
void NfcDecodeNameList(const NfcMessage *message, NfcNameListPayload *payload);

struct NfcFileOpStatusPayload {
  uint32_t failureLength;
  uint32_t dataLength;
  uint16_t failed;
  uint16_t succeeded;
};
void NfcEncodeFileOpStatus(NfcMessage *message, const NfcFileOpStatusPayload *payload);
void NfcDecodeFileOpStatus(const NfcMessage *message, NfcFileOpStatusPayload *payload);

/* Types 0 (128-byte greeting), 4 (last error), 6 (rate), 25 and 26 (record count), 43 (token). */
void NfcEncodeHandshake(NfcMessage *message, const char greeting[NFC_GREETING_SIZE]);
void NfcEncodeU32Message(NfcMessage *message, uint32_t type, uint32_t value);
uint32_t NfcDecodeU32Message(const NfcMessage *message);
/* False when the token does not fit its 32-byte field with its NUL. */
bool NfcEncodeClientToken(NfcMessage *message, const char *token);

/* A name list: each name with its NUL, then one more NUL. A new buffer; *length counts every
 * byte. */
uint8_t *NfcNameListBuild(const char *const *names, size_t count, uint32_t *length);
/* The names of a received list, pointing into data; false unless the list holds exactly count
 * names, each within length, closed by the empty name at its last byte. */
bool NfcNameListParse(const uint8_t *data, uint32_t length, uint16_t count, const char **names);

/* A failure array: the indexes, then 255. A new buffer; *length in bytes. */
uint8_t *NfcFailureArrayBuild(const uint16_t *indexes, size_t count, uint32_t *length);
/* The indexes of a received array (at most maxCount); false unless it is closed by 255 at its end
 * and every index lies below maxCount. */
bool NfcFailureArrayParse(const uint8_t *data, uint32_t length, uint16_t *indexes, size_t maxCount,
                          size_t *count);

/* The 48-byte record of a files-info exchange; the two path words are zero on the wire. */
struct NfcFileInfoRecord {
  uint32_t status; /* 0 ok, 1 not opened, 2 no information, 3 no space */
  uint32_t kind;
  uint32_t sourcePathLength;
  uint32_t destPathLength;
  uint8_t kindData[NFC_FILE_INFO_KIND_DATA_SIZE];
};
void NfcFileInfoEncode(const NfcFileInfoRecord *record, uint8_t out[NFC_FILE_INFO_SIZE]);
void NfcFileInfoDecode(const uint8_t in[NFC_FILE_INFO_SIZE], NfcFileInfoRecord *record);

/*
 * Sessions.
 */

enum NfcState : uint32_t {
  NFC_IDLE = 0,
  NFC_STREAM_SEND_READY = 1,
  NFC_STREAM_SENDING = 2,
  NFC_STREAM_RECV_READY = 3,
  NFC_STREAM_RECEIVING = 4,
  NFC_STREAM_FILE_INFO = 5,
  NFC_FSSRVR_READY = 6,
  NFC_FSSRVR_SENDING = 7,
  NFC_FSSRVR_RECEIVING = 8,
  NFC_FSSRVR_DDB = 9,
  NFC_FSSRVR_ASM_STATE = 10,
  NFC_FSSRVR_CHM_STATE = 11,
  NFC_FSSRVR_UNMAP = 12,
  NFC_FSSRVR_CKSM_XTNT = 13,
};

enum NfcRole : uint32_t {
  NFC_ROLE_SERVER = 0,
  NFC_ROLE_CLIENT = 1,
  NFC_ROLE_LOCAL = 2,
};

enum NfcTransportType : uint32_t {
  NFC_TRANSPORT_TCP = 0,
  NFC_TRANSPORT_LOCAL = 1,
};

typedef bool (*NfcProgressFunc)(void *data);
typedef bool (*NfcPermissionFunc)(void *data, const char *path, uint32_t access);
typedef void (*NfcResponseFunc)(void *data);

constexpr uint32_t NFC_RATE_SAMPLES = 16;
struct NfcRateSample {
  uint32_t bytes;
  uint64_t timeUs;
};
struct NfcRateControl {
  bool throttling;
  uint32_t localMaxMbps;
  bool peerMaxReceived;
  uint32_t peerMaxMbps;
  uint64_t windowBytes;
  bool windowStarted;
  uint32_t nextIndex;
  NfcRateSample samples[NFC_RATE_SAMPLES];
};

struct NfcNetOps;

struct NfcSession {
  uint32_t magic;
  char clientGreeting[NFC_GREETING_SIZE];
  char serverGreeting[NFC_GREETING_SIZE];
  bool connected;
  void *netHandle;
  const NfcNetOps *netOps;
  char lastErrorText[256];
  NfcErrorCode lastError;
  MXUserRWLock *lastErrorLock;
  NfcRateControl rate;
  NfcFileHandle *currentFile;
  uint32_t currentFileKind;
  const std::atomic<bool> *terminate;
  NfcProgressFunc progress;
  void *progressData;
  NfcPermissionFunc permission;
  void *permissionData;
  uint32_t keepServing;
  NfcResponseFunc response;
  void *responseData;
  uint32_t streamBlockSize;
  uint32_t role;
  uint32_t state;
  struct {
    NfcFileHandle *openHandle;
    uint32_t openKind;
    NfcFssrvrResponse *response;
    /* Client: a request ended before its reply was read whole, so the stream is out of step and
     * no further request is sent. */
    bool outOfStep;
  } fssrvr;
  bool firstMessageHandled;
  uint64_t idleStartUs;
  uint64_t lastProgressUs;
  uint64_t lastCheckUs;
  bool digestAttachPending;
  char *diskPath;
  char *digestPath;
  char clientToken[NFC_CLIENT_TOKEN_SIZE];
  bool rawDirectIO;
};

struct NfcServerParams {
  uint32_t transportType;
  char clientGreeting[NFC_GREETING_SIZE];
  char serverGreeting[NFC_GREETING_SIZE];
  uint32_t acceptTimeoutMs;
  uint32_t port;
  char hostName[256];
  uint32_t magic;
  uint32_t streamBlockSize;
};

/* Error table. */
const char *Nfc_ErrCodeName(uint32_t code);
/* NFC_DIVUVOV_ERROR and NFC_FILE_ERROR read the sub-code's text. */
const char *Nfc_ErrCodeToString(uint32_t code, uint64_t subCode);
bool NfcIsRealError(uint32_t code);

NfcErrorCode Nfc_AllocateSession(NfcSession **session);
NfcErrorCode NfcNet_MakeSessionFromFd(NfcSession **session, bool useSSL, bool serverSide, int fd,
                                      const std::atomic<bool> *terminate, NfcProgressFunc progress,
                                      void *progressData, SSLVerifyParam *verifyParam);
/* Unless local: a connected session tells the peer its last error and closes the transport. */
void Nfc_FreeSession(NfcSession *session);
void Nfc_FreeSessionAndCnx(NfcSession *session, CnxConnection *connection);
bool Nfc_CreateFsServerSession(CnxConnection *connection, NfcSession **session);

void Nfc_SetRole(NfcSession *session, bool server);
void Nfc_SetConnected(NfcSession *session, bool connected);
void Nfc_SetTerminationFlag(NfcSession *session, const std::atomic<bool> *terminate);
void Nfc_SetProgressCallback(NfcSession *session, NfcProgressFunc progress, void *data);
void Nfc_SetPermissionCallback(NfcSession *session, NfcPermissionFunc permission, void *data);
void Nfc_SetResponseCallback(NfcSession *session, NfcResponseFunc response, void *data);
void Nfc_SetKeepServing(NfcSession *session, uint32_t keepServing);
void Nfc_SetThrottling(NfcSession *session, bool throttling);
void Nfc_SetRawDirectIO(NfcSession *session, bool rawDirectIO);
/* The local rate limit in Mbit/s (0: none). */
void Nfc_SetMaxRate(NfcSession *session, uint32_t maxMbps);
/* False, and the token left as it was, when the token has 32 characters or more. */
bool Nfc_SetClientToken(NfcSession *session, const char *token);

/* The session list. */
constexpr int NFC_SESSION_LIST_SLOTS = 100;
constexpr uint64_t NFC_UNCONNECTED_SESSION_TIMEOUT_US = 120ull * 1000 * 1000;
/* A new id (random, the caller frees it), or NULL when no slot is free. */
char *NfcSessionList_AddSession(NfcSession *session, CnxConnection *connection);
NfcSession *NfcSessionList_FindSession(const char *id, bool addReference);
bool NfcSessionList_RemoveSession(const char *id, bool force, bool *removed, int32_t *highest);
/* Timer callback: id is an owned copy of the session id, freed here. */
void NfcCleanUnconnectedSessionCB(void *id);

/* The state machine. */
const char *NfcStateName(uint32_t state);
bool NfcCheckIfLegalTransition(uint32_t from, uint32_t to);
bool NfcChangeState(uint32_t *state, uint32_t to);
void NfcForceState(uint32_t *state, uint32_t to);
bool NfcSessionIsFssrvr(const NfcSession *session);
bool NfcSessionHasDataToSend(const NfcSession *session);

/* Last error. */
NfcErrorCode NfcSetError(NfcSession *session, NfcErrorCode code, const char *context,
                         const char *detail);
NfcErrorCode NfcSetErrorEx(NfcSession *session, NfcErrorCode code, const char *context,
                           const char *detail, uint64_t subCode);
void NfcGetLastError(NfcSession *session, NfcErrorCode *code, uint64_t *subCode);
NfcErrorCode Nfc_GetLastErrorCode(NfcSession *session);
/* "<name>: <message>" in a buffer of the session's. */
const char *Nfc_GetLastErrorString(NfcSession *session);

/* Connection set-up. */
void Nfc_InitServerParams(NfcServerParams *params);
/* The greetings of direct connections: the settings "nfc.clientGreeting" and "nfc.serverGreeting"
 * (at most 127 characters), by default the texts every peer knows. */
void Nfc_SetDefaultGreetings(NfcServerParams *params);
NfcErrorCode NfcDoHandshake(NfcSession *session, const char send[NFC_GREETING_SIZE],
                            const char expect[NFC_GREETING_SIZE]);
NfcErrorCode Nfc_NewClient(NfcServerParams *params, NfcSession *session);
/* Called with the parameters once the listener is bound; false aborts the start. */
typedef bool (*NfcServerStartFunc)(NfcServerParams *params, void *data);
NfcErrorCode Nfc_NewServer(NfcServerParams *params, NfcSession *session, NfcServerStartFunc start,
                           void *startData, const std::atomic<bool> *terminate,
                           NfcProgressFunc progress, void *progressData);
NfcErrorCode NfcNewServerInt(NfcServerParams *params, NfcSession *session, NfcServerStartFunc start,
                             void *startData, const std::atomic<bool> *terminate);
/*
 * The server end of a session: one thread waits on its socket, reads one message at a time,
 * dispatches it by type and state and answers; a file-server session's messages go to the file
 * server. The session ends on request, on error, on termination or after the idle time-out.
 */

/* Serves requests until the session ends; the last code. The requests are served on a thread of
 * the loop's own (the callbacks are called there) while the caller's thread watches it: a request
 * whose thread waits past the idle time-out without using the CPU (a file system that never
 * answers) ends the session with NFC_TIMEOUT and its connection is shut down; that thread is left
 * to return when its wait does, calling no callback again, and the session is then only to be
 * freed (Nfc_FreeSession leaves the free to that thread while it has not returned). The cap of
 * threads left behind is 16, or one per 8 descriptors of a lower soft descriptor limit (at least
 * one). Once half the cap is left behind, a new request's name that could lead into a FUSE file
 * system one of them waits in (told from the system call each waits in) is refused with
 * NFC_TIMEOUT instead of being let in; names into every other file system, other FUSE ones
 * included, are served. A file system that never answers thus holds about half the cap, and each
 * further one holds one more thread; once the cap is reached, every name that could lead into any
 * FUSE file system is refused, so that at most the cap (plus one per session served at that
 * moment) is ever left behind. Each such thread keeps its socket and the folders its request had
 * reached: two descriptors for a get (a quarter of the limit at the cap), but one per folder
 * named for an operation on many names, which a single thread left behind may hold up to what
 * the descriptor limit let it open. */
NfcErrorCode NfcServerLoop(NfcSession *session, NfcProgressFunc progress, void *data);
/* Runs the loop, then frees the authorization-service connection. */
NfcErrorCode Nfc_RunServerAndFreeCnx(NfcSession *session, CnxConnection *connection,
                                     NfcProgressFunc progress, void *data);
/* Handles one message; *quit when the session must end. */
NfcErrorCode NfcServerProcessClientMsg(NfcSession *session, bool *quit, NfcProgressFunc progress,
                                       void *data);
/* Continues a pending send (a file, or a file server's scheduled reply). */
NfcErrorCode NfcServer_HandleWrite(NfcSession *session, NfcProgressFunc progress, void *data);
/* NFC_CANCELLED when termination was asked or the progress callback refused, else success. */
NfcErrorCode NfcServerSessionTerminated(NfcSession *session);
/* Microseconds left before the idle time-out, 0 when it has passed, -1 when none applies. */
int64_t NfcServer_NextTimeout(NfcSession *session);
/* Ends whatever transfer is under way; the state becomes NFC_IDLE. */
void NfcServer_SessionCleanup(NfcSession *session);
NfcErrorCode NfcServer_GetFd(NfcSession *session, int *fd);
void NfcServer_InitTimes(NfcSession *session);
void NfcPutGet_CleanupConnection(NfcSession *session);
NfcErrorCode NfcContinueSend(NfcSession *session, NfcProgressFunc progress, void *data);
/* Whether the session's permission callback lets the peer reach path with access (1 read, 2
 * write, 3 read-write, 8 delete, 16 rename, 32 copy, 64 create a directory). The callback sees
 * the translated path with "." and ".." and symbolic links resolved (the last one only when
 * followLast), so that it judges what the operation will reach. Without a callback: refused. */
bool NfcServerAllows(NfcSession *session, const char *path, uint32_t access, bool followLast);

/* A client session over the service; with user, sessionIdOrPassword is the password, else a
 * session id. The client token of the exchange is sent as the first message and, when clientToken
 * is given (32 bytes), copied there. errorText, when given, receives a new string on failure. */
bool Nfc_BindAndEstablishAuthdCnx(const char *host, int port, const char *user,
                                  const char *sessionIdOrPassword, bool directHost,
                                  const std::atomic<bool> *terminate, SSLVerifyParam *thumbprint,
                                  bool useSSL, NfcSession **session, CnxConnection **connection,
                                  char *clientToken, char **errorText);
bool Nfc_EstablishAuthdCnx(const char *host, int port, const char *user,
                           const char *sessionIdOrPassword, bool directHost,
                           const std::atomic<bool> *terminate, SSLVerifyParam *thumbprint,
                           bool useSSL, NfcSession **session, CnxConnection **connection,
                           char **errorText);
/* Asks the service "nfc" and learns the pairing id from the other end. */
bool NfcNewAuthdConnection(const char *host, int port, const char *user, const char *password,
                           SSLVerifyParam *thumbprint, bool server, NfcSession **session,
                           CnxConnection **connection, char **sessionId, char **errorText);
/* The end that hands out the pairing id: a copy of the id (the caller frees it), or NULL. */
char *Nfc_CreateAndStoreSession(CnxConnection *connection);

/* The disk-library or file error of the file under way. */
uint64_t NfcFileHandleGetSubCode(const NfcFileHandle *file);
void NfcFileHandleSetSubCode(NfcFileHandle *file, uint64_t subCode);

/* Messages over the network layer. */
NfcErrorCode NfcSendMessage(NfcSession *session, const NfcMessage *message);
NfcErrorCode NfcGetMessage(NfcSession *session, NfcMessage *message);
NfcErrorCode Nfc_SendPingMsg(NfcSession *session);
/* NFC_ERROR of family (NfcErrorFamily) with code and text (cut to 1023 bytes and its NUL). */
NfcErrorCode NfcSendGeneratedErrorMessage(NfcSession *session, uint32_t family, uint32_t code,
                                          const char *text);
NfcErrorCode NfcSendErrorMessageFmt(NfcSession *session, uint32_t family, uint32_t code,
                                    const char *format, ...) __attribute__((format(printf, 4, 5)));

/*
 * The network layer.
 */

/* Status codes of the transport (NfcErrorCode values). */
struct NfcNetOps {
  NfcErrorCode (*createListener)(NfcServerParams *params, void **handle);
  NfcErrorCode (*waitForAccept)(NfcServerParams *params, void *handle,
                                const std::atomic<bool> *terminate, uint32_t timeoutMs);
  NfcErrorCode (*connect)(NfcServerParams *params, void **handle);
  ssize_t (*write)(void *handle, const void *buffer, size_t length);
  NfcErrorCode (*read)(void *handle, void *buffer, size_t length, uint32_t timeoutMs, size_t *got);
  NfcErrorCode (*close)(void *handle);
  const char *(*errorText)(void *handle);
  int (*getSockFd)(void *handle);
  void (*setOption)(void *handle, uint32_t value);
};
extern const NfcNetOps tcpNetOps;

struct NfcNetTcpHandle {
  int listenFd; /* -1 when none */
  SSLSocket *socket;
  char errorText[256];
  uint32_t writeBudgetMs;
  bool tls; /* the socket object encrypts: bytes go through it, never straight to the socket */
};

const NfcNetOps *NfcNetGetOps(uint32_t transportType);
NfcErrorCode NfcNetConnect(NfcSession *session, NfcServerParams *params);
NfcErrorCode NfcNetCreateListener(NfcSession *session, NfcServerParams *params);
NfcErrorCode NfcNetWaitForAccept(NfcSession *session, NfcServerParams *params);
NfcErrorCode NfcNetClose(NfcSession *session);
NfcErrorCode NfcNet_GetSockFd(NfcSession *session, int *fd);
NfcErrorCode NfcNet_Send(NfcSession *session, const void *buffer, size_t length);
/* NfcNet_Send of the pieces one after another, handed to a plain socket in one system call where
 * it takes them, so that a request and its data leave together. */
NfcErrorCode NfcNet_SendV(NfcSession *session, const struct iovec *pieces, int count);
NfcErrorCode NfcNet_Recv(NfcSession *session, void *buffer, size_t length);
void Nfc_TurnOnNagle(NfcSession *session);
void Nfc_TurnOffNagle(NfcSession *session);
/* A TCP handle on fd (which it then owns); with useSSL the handshake must succeed, else NULL. */
NfcNetTcpHandle *NfcNet_MakeHandleFromFdEx(bool useSSL, bool serverSide, int fd,
                                           SSLVerifyParam *verifyParam);

NfcErrorCode NfcNetTcpCreateListener(NfcServerParams *params, void **handle);
/* The Write slot over several pieces: the sum of their lengths, or -1. */
ssize_t NfcNetTcpWriteV(void *handle, const struct iovec *pieces, int count);
NfcErrorCode NfcNetTcpWaitForAccept(NfcServerParams *params, void *handle,
                                    const std::atomic<bool> *terminate, uint32_t timeoutMs);
NfcErrorCode NfcNetTcpConnect(NfcServerParams *params, void **handle);
ssize_t NfcNetTcpWrite(void *handle, const void *buffer, size_t length);
NfcErrorCode NfcNetTcpRead(void *handle, void *buffer, size_t length, uint32_t timeoutMs,
                           size_t *got);
NfcErrorCode NfcNetTcpClose(void *handle);
const char *NfcNetTcpErrorText(void *handle);
int NfcNetTcpGetSockFd(void *handle);
void NfcNetTcpSetWriteTimeout(void *handle, uint32_t budgetMs);

/* The rate window; times in microseconds of the monotonic clock. */
void NfcRateWindowStart(NfcRateControl *rate, uint64_t nowUs);
void NfcRateWindowPush(NfcRateControl *rate, uint32_t bytes, uint64_t nowUs);
uint32_t NfcRateWindowCurrentMbps(const NfcRateControl *rate);
/* 0 means no limit. */
uint32_t NfcRateEffectiveLimit(const NfcSession *session);
uint64_t NfcNowUs(void);
