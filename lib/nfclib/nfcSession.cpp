/*
 * NFC sessions: creation and release, the error table and last error, the state machine, the list
 * of sessions paired through the authorization service, the greeting handshake of direct
 * connections, and sessions made over an authorization-service connection.
 */
#include "nfcSession.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "cnx.h"
#include "fileIO.h"
#include "log.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"
#include "poll.h"
#include "preference.h"
#include "random.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

// The list lock and the error lock of each session share this rank. The code here does not hold
// one while it takes the other, and new code should keep to that.
constexpr MX_Rank kNfcLockRank = 0xF0004505;
constexpr const char kDefaultClientGreeting[] = "Ahoy Station!";
constexpr const char kDefaultServerGreeting[] = "Ahoy Visitor!";
// Sixteen bytes become 32 hex digits of text.
constexpr size_t kSessionIdBytes = 16;
constexpr size_t kRoleTextLength = 11;  // "ISSERVER <digit>\n"
// The limit is exclusive: a peer may announce at most 127 bytes.
constexpr uint32_t kMaxSessionIdMessage = 128;
// Ten characters, trailing space included. A message with an id made here is therefore 10 + 32 + 1
// = 43 bytes long, the last one being the newline.
constexpr const char kSessionIdHeader[] = "SESSIONID ";
// Session ids are credentials: logs show this in their place.
constexpr const char kHiddenId[] = "(hidden)";

// One row per error code. The row's position is the code itself, so no code is stored.
struct NfcErrorRow {
  const char *name;
  const char *message;
};
// The order must follow the numbering of NfcErrorCode: code 9 picks the tenth row, NFC_TIMEOUT. A
// new code needs its row at the matching place, or the names after it shift.
constexpr NfcErrorRow kErrors[] = {
    {"NFC_SUCCESS", "The operation completed successfully"},
    {"NFC_HANDSHAKE_FAILED", "The handshake failed"},
    {"NFC_INVALID_REQUEST", "The request is not valid"},
    {"NFC_NETWORK_ERROR", "The operation experienced a network error"},
    {"NFC_FILE_ERROR", "A file error was encountered"},
    {"NFC_NO_MEMORY", "No more memory is available"},
    {"NFC_NOT_CONNECTED", "The session is not connected to a server"},
    {"NFC_CANCELLED", "The operation was cancelled"},
    {"NFC_SESSION_ERROR", "The session encountered an error"},
    {"NFC_TIMEOUT", "The session experienced a timeout"},
    {"NFC_DIVUVOV_ERROR", "XXX VovaDur error should follow"},
    {"NFC_NO_PERMISSION", "The session does not have the required permissions"},
    {"NFC_TOOMANY_FILES", "Too many file pairs specified"},
    {"NFC_FILE_LOCKED", "The file is locked or in use"},
    {"NFC_NO_DISKSPACE", "There is no disk space available"},
    {"NFC_WOULD_OVERWRITE", "Request would overwrite an existing file"},
    {"NFC_FILE_MISSING", "No file exists for given path"},
    {"NFC_NOT_VDISK", "The path specified is not a virtual disk"},
    {"NFC_PATH_EXISTS", "The path specified already exists"},
    {"NFC_INVALID_ARGUMENT", "The request has invalid arguments"},
    {"NFC_NOT_SUPPORTED", "The request is not supported"},
    {"NFC_COMPRESSION_ERROR", "The compression of data encountered an error"},
    {"NFC_MUTEX_ERROR", "The session mutex failed to initialize"},
    {"NFC_ASYNC", "The request will complete asynchronously"},
    {"NFC_THREAD_ERROR", ""},
    {"NFC_COND_ERROR", ""},
    {"NFC_CHECKSUM_ERROR", "Error occurred while checksumming data"},
};
constexpr uint32_t kErrorCount = sizeof kErrors / sizeof kErrors[0];

// Indexed by state number. The two empty names at 10 and 11 hold their places so that
// NFC_FSSRVR_UNMAP stays at 12.
constexpr const char *kStateNames[NFC_NUM_STATES] = {
    "NFC_IDLE",
    "NFC_STREAM_SEND_READY",
    "NFC_STREAM_SENDING",
    "NFC_STREAM_RECV_READY",
    "NFC_STREAM_RECEIVING",
    "NFC_STREAM_FILE_INFO",
    "NFC_FSSRVR_READY",
    "NFC_FSSRVR_SENDING",
    "NFC_FSSRVR_RECEIVING",
    "NFC_FSSRVR_DDB",
    "",
    "",
    "NFC_FSSRVR_UNMAP",
    "NFC_FSSRVR_CKSM_XTNT",
};

// A paired session waiting for its users. The slot is free exactly when id is null, and while it
// is taken it owns the id text, the session and the connection.
struct SessionSlot {
  char *id;
  NfcSession *session;
  CnxConnection *connection;
  // Starts at 1 when the session is added. NfcSessionList_FindSession can add to it, and
  // NfcSessionList_RemoveSession takes one away.
  int32_t references;
  // The peak of references, which does not go down with them. A value of 1 at removal means that
  // nobody took a reference after the session was added.
  int32_t highest;
};

std::atomic<MXUserExclLock *> sessionListLock{nullptr};
// Null until the first session is added, so readers must test it under the list lock before they
// look for a slot.
SessionSlot *sessionList = nullptr;

// The lock is made on first use and the same one is returned afterwards, so no start-up call is
// needed.
MXUserExclLock *ListLock(void) {
  return MXUser_CreateSingletonExclLock(&sessionListLock, "nfcLibLock", kNfcLockRank);
}

// The caller holds the list lock and has checked that sessionList is not null. The returned
// pointer means nothing once the lock is released.
SessionSlot *FindSlot(const char *id) {
  for (int i = 0; i < NFC_SESSION_LIST_SLOTS; i++) {
    if (sessionList[i].id != nullptr && strcmp(sessionList[i].id, id) == 0) {
      return &sessionList[i];
    }
  }
  return nullptr;
}

/* A greeting setting, NUL-padded to its 128-byte field. */
void ReadGreeting(char out[NFC_GREETING_SIZE], const char *key, const char *fallback) {
  // The setting is used only if it is 1 to 127 characters long; a missing, empty or longer one
  // gives way to the fallback. That leaves at least one NUL at the end of the field.
  char *text = Preference_GetString(fallback, key);
  // The handshake compares the whole field, not just the text, so the bytes after the greeting
  // must be zero on both sides.
  memset(out, 0, NFC_GREETING_SIZE);
  const char *use =
      text == nullptr || text[0] == '\0' || strlen(text) >= NFC_GREETING_SIZE ? fallback : text;
  memcpy(out, use, strlen(use));
  free(text);
}

// Replaces the caller's message and frees the one before it. On entry *errorText must be null or a
// heap string, and a null errorText means that the caller wants no text.
void SetErrorText(char **errorText, const char *text) {
  if (errorText != nullptr) {
    free(*errorText);
    *errorText = Util_SafeStrdup(text);
  }
}

/* Exactly length bytes of the session, within the read time-out. */
bool RecvExact(NfcSession *session, void *buffer, size_t length) {
  return NfcNet_Recv(session, buffer, length) == NFC_SUCCESS;
}

}  // namespace

const char *Nfc_ErrCodeName(uint32_t code) {
  return code < kErrorCount ? kErrors[code].name : "UNKNOWN";
}

const char *Nfc_ErrCodeToString(uint32_t code, uint64_t subCode) {
  if (code >= kErrorCount) {
    return "UNKNOWN";
  }
  // The meaning of subCode depends on the code: for these two codes it selects the text from
  // another table, and for the rest it is ignored.
  if (code == NFC_DIVUVOV_ERROR) {
    return Nfc_DivuVov_Err2String(subCode);
  }
  if (code == NFC_FILE_ERROR) {
    return FileIO_ErrorText(static_cast<FileIOResult>(subCode));
  }
  return kErrors[code].message;
}

// NFC_ASYNC only says that the result comes later, so it does not count as a failure.
bool NfcIsRealError(uint32_t code) {
  return code != NFC_SUCCESS && code != NFC_ASYNC;
}

NfcErrorCode Nfc_AllocateSession(NfcSession **out) {
  // Zeroed memory gives the fields that no one sets a null or false start, and Nfc_FreeSession
  // relies on that when it tests them.
  NfcSession *session = static_cast<NfcSession *>(Util_SafeCalloc(1, sizeof(NfcSession)));
  session->clientToken[0] = '\0';
  session->lastErrorLock = MXUser_CreateRWLock("nfcLastErrorLock", kNfcLockRank);
  if (session->lastErrorLock == nullptr) {
    NfcError("%s: Init mutex failed", __func__);
    free(session);
    *out = nullptr;
    return NFC_MUTEX_ERROR;
  }
  *out = session;
  return NFC_SUCCESS;
}

// Wraps a connected socket in a new session. On success the caller owns *out; on failure *out is
// null and there is nothing to free.
NfcErrorCode NfcNet_MakeSessionFromFd(NfcSession **out, bool useSSL, bool serverSide, int fd,
                                      const std::atomic<bool> *terminate, NfcProgressFunc progress,
                                      void *progressData, SSLVerifyParam *verifyParam) {
  NfcErrorCode code = Nfc_AllocateSession(out);
  if (code != NFC_SUCCESS) {
    return code;
  }
  NfcSession *session = *out;
  session->magic = NFC_SESSION_MAGIC;
  session->netHandle = NfcNet_MakeHandleFromFdEx(useSSL, serverSide, fd, verifyParam);
  if (session->netHandle == nullptr) {
    // The session is not yet marked connected, so this release sends no closing message.
    Nfc_FreeSession(session);
    *out = nullptr;
    return NFC_NO_MEMORY;
  }
  session->connected = true;
  session->netOps = &tcpNetOps;
  session->lastError = NFC_SUCCESS;
  // Only a starting value. Callers that act as the client set the role themselves after this
  // returns.
  session->role = NFC_ROLE_SERVER;
  session->state = NFC_IDLE;
  session->terminate = terminate;
  session->progress = progress;
  session->progressData = progressData;
  session->streamBlockSize = NFC_STREAM_BLOCK_SIZE;
  session->digestAttachPending = false;
  return NFC_SUCCESS;
}

// Releases what the session holds, in a fixed order: file-server state first, then the closing
// message and the network, and last the lock and memory those steps still use. A null session is
// accepted.
void Nfc_FreeSession(NfcSession *session) {
  if (session == nullptr) {
    return;
  }
  // A serving thread left waiting on a file system still uses the session: it frees it itself.
  if (NfcServerDeferFree(session)) {
    // The session now belongs to the serving thread, so nothing in it may be touched from here on.
    return;
  }
  if (session->fssrvr.openHandle != nullptr || session->fssrvr.response != nullptr) {
    NfcFssrvrCloseSession(session);
  }
  // A local session has no peer, so there is neither a message to send nor a network handle to
  // close.
  if (session->role != NFC_ROLE_LOCAL) {
    if (session->connected && session->netHandle != nullptr) {
      NfcMessage message;
      // The closing message carries the last error code, which tells the peer how the session
      // ended. Code that must not speak to the peer clears connected before it releases the
      // session.
      NfcEncodeU32Message(&message, NFC_SESSION_COMPLETE, Nfc_GetLastErrorCode(session));
      NfcSendMessage(session, &message);  // the peer may be gone already
    }
    NfcNetClose(session);
  }
  // Reading the last error for the closing message takes this lock, so it can only be destroyed
  // after that.
  MXUser_DestroyRWLock(session->lastErrorLock);
  free(session->diskPath);
  free(session->digestPath);
  memset(session, 0, sizeof *session);
  free(session);
}

void Nfc_FreeSessionAndCnx(NfcSession *session, CnxConnection *connection) {
  // The session goes first, so that its closing message is sent before the connection object is
  // released.
  Nfc_FreeSession(session);
  Cnx_FreeConnection(connection);
}

// Builds a plain, server-side session without a termination flag or progress callback. The
// connection is not freed here, whether the call succeeds or fails, so the caller still has to
// release it.
bool Nfc_CreateFsServerSession(CnxConnection *connection, NfcSession **session) {
  int fd = Cnx_TakeSocket(connection, true);
  if (fd < 0 || NfcNet_MakeSessionFromFd(session, false, true, fd, nullptr, nullptr, nullptr,
                                         nullptr) != NFC_SUCCESS) {
    NfcError("%s: Failed to turn connection into a session\n", __func__);
    return false;
  }
  return true;
}

void Nfc_SetRole(NfcSession *session, bool server) {
  session->role = server ? NFC_ROLE_SERVER : NFC_ROLE_CLIENT;
}
void Nfc_SetConnected(NfcSession *session, bool connected) {
  session->connected = connected;
}
void Nfc_SetTerminationFlag(NfcSession *session, const std::atomic<bool> *terminate) {
  // Only the pointer is kept: the flag must live as long as the session uses it.
  session->terminate = terminate;
}
void Nfc_SetProgressCallback(NfcSession *session, NfcProgressFunc progress, void *data) {
  session->progress = progress;
  session->progressData = data;
}
void Nfc_SetPermissionCallback(NfcSession *session, NfcPermissionFunc permission, void *data) {
  session->permission = permission;
  session->permissionData = data;
}
void Nfc_SetResponseCallback(NfcSession *session, NfcResponseFunc response, void *data) {
  session->response = response;
  session->responseData = data;
}
void Nfc_SetKeepServing(NfcSession *session, uint32_t keepServing) {
  session->keepServing = keepServing;
}
void Nfc_SetThrottling(NfcSession *session, bool throttling) {
  session->rate.throttling = throttling;
}
void Nfc_SetRawDirectIO(NfcSession *session, bool rawDirectIO) {
  session->rawDirectIO = rawDirectIO;
}
void Nfc_SetMaxRate(NfcSession *session, uint32_t maxMbps) {
  session->rate.localMaxMbps = maxMbps;
}

bool Nfc_SetClientToken(NfcSession *session, const char *token) {
  // The scan stops at the field size, so a result equal to that size means that no terminator was
  // found in range. The longest accepted token is one byte shorter than the field.
  size_t length = strnlen(token, NFC_CLIENT_TOKEN_SIZE);
  if (length >= NFC_CLIENT_TOKEN_SIZE) {
    NfcError("%s: The client token is too long\n", __func__);
    return false;
  }
  // Clearing the whole field first removes the tail of a longer earlier token and supplies the
  // terminator that the copy leaves out.
  memset(session->clientToken, 0, sizeof session->clientToken);
  memcpy(session->clientToken, token, length);
  return true;
}

// Puts the session in the list under a new random id and returns a copy of the id, which the
// caller frees. On success the list owns session and connection; on null both stay with the
// caller.
char *NfcSessionList_AddSession(NfcSession *session, CnxConnection *connection) {
  uint8_t random[kSessionIdBytes];
  if (!Random_Crypto(sizeof random, random)) {
    NfcError("%s: No random bytes for a session id\n", __func__);
    return nullptr;
  }
  // Two digits per byte and the terminator: 33 bytes.
  char *id = static_cast<char *>(Util_SafeCalloc(1, 2 * kSessionIdBytes + 1));
  for (size_t i = 0; i < kSessionIdBytes; i++) {
    // Each byte writes two digits and a NUL that the next byte overwrites. Byte 3 with value 0x0a,
    // for example, puts "0a" at offsets 6 and 7 and the NUL at 8.
    Str_Sprintf(id + 2 * i, 3, "%02x", random[i]);
  }
  MXUserExclLock *lock = ListLock();
  MXUser_AcquireExclLock(lock);
  // The array is allocated under the lock, so two first callers cannot both create it.
  if (sessionList == nullptr) {
    sessionList =
        static_cast<SessionSlot *>(Util_SafeCalloc(NFC_SESSION_LIST_SLOTS, sizeof(SessionSlot)));
  }
  for (int i = 0; i < NFC_SESSION_LIST_SLOTS; i++) {
    if (sessionList[i].id == nullptr) {
      // The entry starts with one reference, the one that the clean-up timer drops when it fires.
      sessionList[i] = {id, session, connection, 1, 1};
      MXUser_ReleaseExclLock(lock);
      return Util_SafeStrdup(id);
    }
  }
  MXUser_ReleaseExclLock(lock);
  free(id);
  Log("%s: No slot available to insert session id\n", __func__);
  return nullptr;
}

// Returns null for an unknown id. With addReference the caller must later call
// NfcSessionList_RemoveSession once; without it, nothing keeps the session alive after the lock is
// released.
NfcSession *NfcSessionList_FindSession(const char *id, bool addReference) {
  MXUserExclLock *lock = ListLock();
  MXUser_AcquireExclLock(lock);
  if (sessionList == nullptr) {
    MXUser_ReleaseExclLock(lock);
    Log("%s: List is not initialized\n", __func__);
    return nullptr;
  }
  SessionSlot *slot = FindSlot(id);
  NfcSession *session = nullptr;
  if (slot != nullptr) {
    session = slot->session;
    if (addReference) {
      slot->references++;
      if (slot->references > slot->highest) {
        slot->highest = slot->references;
      }
    }
  }
  MXUser_ReleaseExclLock(lock);
  if (session == nullptr) {
    NfcDebug("%s: Could not find session with id %s\n", __func__, kHiddenId);
  }
  return session;
}

// Drops one reference, and releases the session when that was the last one or when force is set.
// The result says only that the id was found; *removed tells whether the session is gone, and
// *highest stays 0 unless it is.
bool NfcSessionList_RemoveSession(const char *id, bool force, bool *removed, int32_t *highest) {
  *removed = false;
  *highest = 0;
  MXUserExclLock *lock = ListLock();
  MXUser_AcquireExclLock(lock);
  SessionSlot *slot = sessionList == nullptr ? nullptr : FindSlot(id);
  if (slot == nullptr) {
    MXUser_ReleaseExclLock(lock);
    NfcError("%s: Could not find sessionId %s to remove\n", __func__, kHiddenId);
    return false;
  }
  SessionSlot taken = {};
  // The count is compared before it is lowered. With 2 references the first call leaves 1 and
  // keeps the slot, and the second call sees 1 and takes it.
  if (slot->references-- == 1 || force) {
    // Copying the slot and emptying it under the lock means no other thread can find the session
    // while it is being freed below.
    taken = *slot;
    *slot = {};
    *removed = true;
    *highest = taken.highest;
  }
  MXUser_ReleaseExclLock(lock);
  // The session's goodbye goes out of the lock: a slow peer must not hold up the list.
  if (*removed) {
    Nfc_FreeSession(taken.session);
    free(taken.id);
    Cnx_FreeConnection(taken.connection);
  }
  return true;
}

// Timer callback that drops the reference the session was added with. Its data is a heap copy of
// the id, which it owns and frees.
void NfcCleanUnconnectedSessionCB(void *data) {
  char *id = static_cast<char *>(data);
  bool removed = false;
  int32_t highest = 0;
  NfcSessionList_RemoveSession(id, false, &removed, &highest);
  // If nobody took a reference, the peak is 1 and the session ends here. If a user still holds
  // one, the count goes from 2 to 1 and that user's own removal ends it. If the user has already
  // finished, the session is freed here too, but the peak of 2 keeps the log silent.
  if (removed && highest == 1) {
    Log("%s: The open session was not connected. So it was closed.\n", __func__);
  }
  free(id);
}

const char *NfcStateName(uint32_t state) {
  return state < NFC_NUM_STATES ? kStateNames[state] : "Unrecognized NFC state";
}

bool NfcCheckIfLegalTransition(uint32_t from, uint32_t to) {
  // Both numbers are checked against the range before they index the table, so an unknown state is
  // refused like any illegal step.
  if (from < NFC_NUM_STATES && to < NFC_NUM_STATES && nfcLegalTransitions[from][to]) {
    return true;
  }
  NfcError("%s: Invalid NFC state transition requested: source state: %s, destination state: %s \n",
           __func__, NfcStateName(from), NfcStateName(to));
  return false;
}

// On an illegal step the state keeps its old value and the caller gets false.
bool NfcChangeState(uint32_t *state, uint32_t to) {
  if (!NfcCheckIfLegalTransition(*state, to)) {
    return false;
  }
  *state = to;
  return true;
}

// Sets the state without consulting the transition table, for callers that must leave a state
// whatever the table says.
void NfcForceState(uint32_t *state, uint32_t to) {
  *state = to;
}

bool NfcSessionIsFssrvr(const NfcSession *session) {
  // This depends on the numbering of the states: the file-server ones must stay together at the
  // end, from NFC_FSSRVR_READY on.
  return session->state >= NFC_FSSRVR_READY && session->state < NFC_NUM_STATES;
}

bool NfcSessionHasDataToSend(const NfcSession *session) {
  return session->state == NFC_STREAM_SEND_READY || session->state == NFC_STREAM_SENDING;
}

// Records the error as the session's last one and returns the code that was stored. That code can
// differ from the one passed in, so callers should hand on the result.
NfcErrorCode NfcSetError(NfcSession *session, NfcErrorCode code, const char *context,
                         const char *detail) {
  // A name refused because too many serving threads wait on file systems that do not answer is
  // told to the peer as a time-out, whatever the request's own refusal says: asked again once
  // they answer, it may be served.
  if (code == NFC_NO_PERMISSION && NfcTakeRefusedAtStuckCap()) {
    code = NFC_TIMEOUT;
  }
  // The stored text is the code's name; context and detail go to the log.
  NfcError("%s: %s (%s)\n", Nfc_ErrCodeName(code), context != nullptr ? context : "",
           detail != nullptr ? detail : "");
  // Code and text change under one write lock, so a reader that takes the lock does not see the
  // code of one error with the text of another.
  MXUser_AcquireForWrite(session->lastErrorLock);
  session->lastError = code;
  Str_Strcpy(session->lastErrorText, Nfc_ErrCodeName(code), sizeof session->lastErrorText);
  MXUser_ReleaseRWLock(session->lastErrorLock);
  return code;
}

// The sub-code is kept with the current file, not with the session. When no file is open it is not
// stored, and NfcGetLastError reports 0.
NfcErrorCode NfcSetErrorEx(NfcSession *session, NfcErrorCode code, const char *context,
                           const char *detail, uint64_t subCode) {
  NfcSetError(session, code, context, detail);
  if (session->currentFile != nullptr) {
    NfcFileHandleSetSubCode(session->currentFile, subCode);
  }
  return code;
}

void NfcGetLastError(NfcSession *session, NfcErrorCode *code, uint64_t *subCode) {
  MXUser_AcquireForRead(session->lastErrorLock);
  *code = session->lastError;
  *subCode = session->currentFile != nullptr ? NfcFileHandleGetSubCode(session->currentFile) : 0;
  MXUser_ReleaseRWLock(session->lastErrorLock);
}

NfcErrorCode Nfc_GetLastErrorCode(NfcSession *session) {
  MXUser_AcquireForRead(session->lastErrorLock);
  NfcErrorCode code = session->lastError;
  MXUser_ReleaseRWLock(session->lastErrorLock);
  return code;
}

// Gives text such as "NFC_TIMEOUT: The session experienced a timeout". The caller must not free
// it.
const char *Nfc_GetLastErrorString(NfcSession *session) {
  NfcErrorCode code;
  uint64_t subCode;
  NfcGetLastError(session, &code, &subCode);
  // One buffer per thread: the text holds until the same thread calls this again, and other
  // threads do not disturb it.
  static thread_local char text[512];
  Str_Snprintf(text, sizeof text, "%s: %s", Nfc_ErrCodeName(code),
               Nfc_ErrCodeToString(code, subCode));
  return text;
}

// Clears the whole structure, greetings included, so it has to run before Nfc_SetDefaultGreetings
// and before the caller fills in its own values.
void Nfc_InitServerParams(NfcServerParams *params) {
  memset(params, 0, sizeof *params);
  params->acceptTimeoutMs = gNfcTimeouts.acceptTimeoutMs;
  params->magic = NFC_SESSION_MAGIC;
  params->streamBlockSize = NFC_STREAM_BLOCK_SIZE;
}

void Nfc_SetDefaultGreetings(NfcServerParams *params) {
  ReadGreeting(params->clientGreeting, "nfc.clientGreeting", kDefaultClientGreeting);
  ReadGreeting(params->serverGreeting, "nfc.serverGreeting", kDefaultServerGreeting);
}

// Both ends run this same exchange with the two greetings swapped. Each sends before it reads, so
// neither waits for the other to begin.
NfcErrorCode NfcDoHandshake(NfcSession *session, const char send[NFC_GREETING_SIZE],
                            const char expect[NFC_GREETING_SIZE]) {
  NfcMessage message;
  NfcEncodeHandshake(&message, send);
  // The greetings are shared secrets: never logged.
  NfcDebug("%s: Sending secret\n", __func__);
  NfcErrorCode code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: netSend failed!\n", __func__);
    return code;
  }
  // The reply overwrites the message that was just sent.
  code = NfcGetMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: netRecv failed!\n", __func__);
    return code;
  }
  if (NfcMessageGetType(&message) != NFC_HANDSHAKE) {
    NfcError("%s: reply wasn't a handshake!\n", __func__);
    return NfcSetError(session, NFC_HANDSHAKE_FAILED, "Failed to receive handshake message", "");
  }
  // The greeting starts 4 bytes into the message. The full field is compared, padding included, so
  // text that matches only up to its first NUL is not enough.
  if (memcmp(message.bytes + 4, expect, NFC_GREETING_SIZE) != 0) {
    NfcError("%s: handshake verification failed\n", __func__);
    return NfcSetError(session, NFC_HANDSHAKE_FAILED, "secrets don't match", "");
  }
  NfcDebug("%s: secrets matched!\n", __func__);
  return NFC_SUCCESS;
}

// Connects the caller's session to a listening server and proves both greetings. The session is
// not freed on failure; that is left to the caller.
NfcErrorCode Nfc_NewClient(NfcServerParams *params, NfcSession *session) {
  session->magic = NFC_SESSION_MAGIC;
  // A local transport needs no connection or handshake, so it is finished once the role is set.
  if (params->transportType == NFC_TRANSPORT_LOCAL) {
    session->role = NFC_ROLE_LOCAL;
    return NFC_SUCCESS;
  }
  session->role = NFC_ROLE_CLIENT;
  memcpy(session->clientGreeting, params->clientGreeting, NFC_GREETING_SIZE);
  memcpy(session->serverGreeting, params->serverGreeting, NFC_GREETING_SIZE);
  NfcErrorCode code = NfcNetConnect(session, params);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Connect failed (%d:%d)\n", __func__, static_cast<int>(code), errno);
    return code;
  }
  NfcDebug("%s: doing client handshake\n", __func__);
  // The client sends its own greeting and expects the server's; Nfc_NewServer passes them the
  // other way round. Any failure in the exchange reaches the caller as NFC_HANDSHAKE_FAILED.
  if (NfcDoHandshake(session, session->clientGreeting, session->serverGreeting) != NFC_SUCCESS) {
    return NFC_HANDSHAKE_FAILED;
  }
  // Nfc_FreeSession sends its closing message only when this is set, so it waits until the
  // handshake has succeeded.
  session->connected = true;
  return NFC_SUCCESS;
}

NfcErrorCode NfcNewServerInt(NfcServerParams *params, NfcSession *session, NfcServerStartFunc start,
                             void *startData, const std::atomic<bool> *terminate) {
  session->magic = NFC_SESSION_MAGIC;
  memcpy(session->clientGreeting, params->clientGreeting, NFC_GREETING_SIZE);
  memcpy(session->serverGreeting, params->serverGreeting, NFC_GREETING_SIZE);
  session->terminate = terminate;
  // Zero in the parameters asks for the default block size.
  session->streamBlockSize =
      params->streamBlockSize != 0 ? params->streamBlockSize : NFC_STREAM_BLOCK_SIZE;
  session->role = NFC_ROLE_SERVER;
  NfcErrorCode code = NfcNetCreateListener(session, params);
  if (code != NFC_SUCCESS) {
    NfcError("%s: CreateListener failed: %d:%d\n", __func__, static_cast<int>(code), errno);
    return code;
  }
  // The callback runs when the listener exists but before the wait for a peer, so a client started
  // from it has something to connect to. Returning false gives up the start and closes the
  // listener.
  if (start != nullptr && !start(params, startData)) {
    NfcError("%s: Caller aborted the start of server\n", __func__);
    NfcNetClose(session);
    return NFC_CANCELLED;
  }
  code = NfcNetWaitForAccept(session, params);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Accept failed: %d:%d\n", __func__, static_cast<int>(code), errno);
    return code;
  }
  session->connected = true;
  return NFC_SUCCESS;
}

// Serves one client from start to finish: it returns only when the serving loop ends or an earlier
// step fails. The session stays the caller's to free.
NfcErrorCode Nfc_NewServer(NfcServerParams *params, NfcSession *session, NfcServerStartFunc start,
                           void *startData, const std::atomic<bool> *terminate,
                           NfcProgressFunc progress, void *progressData) {
  NfcErrorCode code = NfcNewServerInt(params, session, start, startData, terminate);
  if (code == NFC_SUCCESS) {
    NfcDebug("%s: doing server handshake\n", __func__);
    if (NfcDoHandshake(session, session->serverGreeting, session->clientGreeting) != NFC_SUCCESS) {
      return NFC_HANDSHAKE_FAILED;
    }
    code = NfcServerLoop(session, progress, progressData);
  }
  NfcDebug("%s: shutting down\n", __func__);
  return code;
}

// Opens a client session through the authorization service. With a user, sessionIdOrPassword is a
// password; with a null user it is a session id for a proxied service. On success the caller owns
// *session and *connection; on failure both are null and *errorText, if wanted, holds the reason.
bool Nfc_BindAndEstablishAuthdCnx(const char *host, int port, const char *user,
                                  const char *sessionIdOrPassword, bool directHost,
                                  const std::atomic<bool> *terminate, SSLVerifyParam *thumbprint,
                                  bool useSSL, NfcSession **session, CnxConnection **connection,
                                  char *clientToken, char **errorText) {
  *session = nullptr;
  *connection = nullptr;
  CnxConnectParams *params = Cnx_AllocConnectParams();
  if (user != nullptr) {
    NfcDebug("Using username/password authentication, user=%s, useSSL=%d\n", user, useSSL);
    Cnx_SetRemoteHost(params, host, port, thumbprint, user, sessionIdOrPassword);
    // The host's own service is a named one; the host agent's goes through its own request.
    if (directHost) {
      Cnx_SetNamedService(params, useSSL ? "ha-nfcssl" : "ha-nfc");
    } else {
      Cnx_SetHostAgentService(params, useSSL ? "tirn-nfcssl" : "tirn-nfc");
    }
  } else {
    NfcDebug("Using proxy/session authentication, sessionId=%s, useSSL=%d\n", kHiddenId, useSSL);
    Cnx_SetRemoteHost(params, host, port, thumbprint, nullptr, nullptr);
    Cnx_SetProxiedService(
        params, directHost ? (useSSL ? "nfcssl" : "nfc") : (useSSL ? "tirn-nfcssl" : "tirn-nfc"),
        sessionIdOrPassword);
  }
  CnxConnection *cnx = Cnx_NewConnection();
  if (!Cnx_Connect(params, cnx)) {
    // This text is read from the connection, so SetErrorText has to copy it before the connection
    // is freed.
    const char *text = Cnx_GetErrorText(cnx) != nullptr ? Cnx_GetErrorText(cnx) : "";
    NfcError("%s: Failed to connect to peer. Error: %s\n", __func__, text);
    SetErrorText(errorText, text);
    Cnx_FreeConnection(cnx);
    Cnx_FreeConnectParams(params);
    return false;
  }
  SSLVerifyParam verify;
  // The verification data comes from the service if it has any, otherwise from the caller's
  // thumbprint record. With neither, a blank record that holds just the host name is used.
  bool haveVerify = Cnx_GetServerVerifyParam(cnx, &verify);
  if (!haveVerify && thumbprint != nullptr) {
    verify = *thumbprint;
    haveVerify = true;
  } else if (!haveVerify) {
    memset(&verify, 0, sizeof verify);
    Str_Strcpy(verify.hostName, host, sizeof verify.hostName);
  }
  // What an earlier handshake judged with this record must not be taken for this one's.
  verify.computedThumbprint[0] = '\0';
  int fd = Cnx_TakeSocket(cnx, true);
  NfcSession *made = nullptr;
  if (fd < 0 || NfcNet_MakeSessionFromFd(&made, useSSL, false, fd, terminate, nullptr, nullptr,
                                         &verify) != NFC_SUCCESS) {
    // The record is local to this call, so the reason for a certificate failure has to be passed
    // on before returning. Without SSL there is no certificate to report on.
    if (useSSL) {
      Cnx_SetLastFailureCause(Cnx_CertificateFailureCause(&verify));
    }
    SetErrorText(errorText, "Error turning a connection into a session");
    Cnx_FreeConnection(cnx);
    Cnx_FreeConnectParams(params);
    return false;
  }
  // NfcNet_MakeSessionFromFd starts each session as a server, so the client role has to be set
  // here.
  made->role = NFC_ROLE_CLIENT;
  made->magic = NFC_SESSION_MAGIC;
  made->streamBlockSize = NFC_STREAM_BLOCK_SIZE;
  made->connected = true;
  // The token is read from params, which is why params are freed only after the token has been
  // encoded and copied.
  const char *token = Cnx_GetClientToken(params);
  if (token != nullptr && token[0] != '\0') {
    NfcMessage message;
    // A token that does not fit its field is refused, never cut short or copied past it.
    if (!NfcEncodeClientToken(&message, token)) {
      NfcError("%s: The client token is too long\n", __func__);
      SetErrorText(errorText, "The client token is too long");
      // Without its token the exchange cannot go on, so the release should not send a closing
      // message.
      made->connected = false;
      Nfc_FreeSessionAndCnx(made, cnx);
      Cnx_FreeConnectParams(params);
      return false;
    }
    // The caller's buffer must hold NFC_CLIENT_TOKEN_SIZE bytes. The token is known to fit by now,
    // because encoding it has succeeded.
    if (clientToken != nullptr) {
      Str_Strcpy(clientToken, token, NFC_CLIENT_TOKEN_SIZE);
    }
    if (NfcSendMessage(made, &message) != NFC_SUCCESS) {
      NfcError("%s: Sending NFC Client authentication credentials failed.\n", __func__);
      SetErrorText(errorText, "Sending NFC Client authentication credentials failed");
      Nfc_FreeSessionAndCnx(made, cnx);
      Cnx_FreeConnectParams(params);
      return false;
    }
  }
  Cnx_FreeConnectParams(params);
  *session = made;
  *connection = cnx;
  return true;
}

// The same connection without a token buffer: a client token is still sent to the peer, but the
// caller does not get to see it.
bool Nfc_EstablishAuthdCnx(const char *host, int port, const char *user,
                           const char *sessionIdOrPassword, bool directHost,
                           const std::atomic<bool> *terminate, SSLVerifyParam *thumbprint,
                           bool useSSL, NfcSession **session, CnxConnection **connection,
                           char **errorText) {
  return Nfc_BindAndEstablishAuthdCnx(host, port, user, sessionIdOrPassword, directHost, terminate,
                                      thumbprint, useSSL, session, connection, nullptr, errorText);
}

// Takes the id out of "SESSIONID <id>\n" and returns a heap copy, which the caller frees, or null
// if the form is wrong. The text needs no terminator, as length alone bounds the reads.
char *NfcParseSessionIdMessage(const char *text, uint32_t length) {
  if (length < sizeof kSessionIdHeader - 1 ||
      memcmp(text, kSessionIdHeader, sizeof kSessionIdHeader - 1) != 0) {
    NfcError("%s: Message header did not match. Expected header %s\n", "NfcNewAuthdConnection",
             kSessionIdHeader);
    return nullptr;
  }
  // Header, one id character and newline make 12 bytes. A message of 11 could only carry an empty
  // id.
  if (length < 12) {
    NfcError("%s:  Message is too short to have a session id\n", "NfcNewAuthdConnection");
    return nullptr;
  }
  if (text[length - 1] != '\n') {
    NfcError("Message ID message is not terminated by a newline character\n");
    return nullptr;
  }
  // For a message of 43 bytes this gives 43 - 10 - 1 = 32.
  size_t idLength = length - (sizeof kSessionIdHeader - 1) - 1;
  // The id goes back to the service in request lines: a line break or NUL in it would end one
  // early and start another the peer wrote.
  for (size_t i = 0; i < idLength; i++) {
    // As an unsigned value, a byte of 0x80 or more does not turn negative and so is not mistaken
    // for a control character.
    unsigned char c = static_cast<unsigned char>(text[sizeof kSessionIdHeader - 1 + i]);
    if (c < 0x20 || c == 0x7F) {
      NfcError("%s: The session id holds a control character\n", "NfcNewAuthdConnection");
      return nullptr;
    }
  }
  char *id = static_cast<char *>(Util_SafeMalloc(idLength + 1));
  memcpy(id, text + sizeof kSessionIdHeader - 1, idLength);
  id[idLength] = '\0';
  return id;
}

// The line tells its receiver whether it is to be the server. "ISSERVER 0\n" therefore means that
// the sender is the server, and *peerIsServer becomes true; any other character in the digit's
// place gives false.
bool NfcParseRoleLine(const char role[kRoleTextLength], bool *peerIsServer) {
  // The 11 bytes come straight from the network without a terminator, so they are compared by
  // position and not as a string.
  if (memcmp(role, "ISSERVER ", 9) != 0 || role[kRoleTextLength - 1] != '\n') {
    return false;
  }
  *peerIsServer = role[9] == '0';
  return true;
}

// The connecting half of the pairing whose other half is Nfc_CreateAndStoreSession: it sends the
// role line, then reads the length and the id message. On success the caller owns the session, the
// connection and *sessionId; on failure *sessionId is null and the first two are not written.
bool NfcNewAuthdConnection(const char *host, int port, const char *user, const char *password,
                           SSLVerifyParam *thumbprint, bool server, NfcSession **session,
                           CnxConnection **connection, char **sessionId, char **errorText) {
  *sessionId = nullptr;
  CnxConnectParams *params = Cnx_AllocConnectParams();
  Cnx_SetRemoteHost(params, host, port, thumbprint, user, password);
  Cnx_SetNamedService(params, "nfc");
  CnxConnection *cnx = Cnx_NewConnection();
  bool connected = Cnx_Connect(params, cnx);
  Cnx_FreeConnectParams(params);
  if (!connected) {
    const char *text = Cnx_GetErrorText(cnx) != nullptr ? Cnx_GetErrorText(cnx) : "";
    NfcError("%s: Failed to connect to peer. Error: %s\n", __func__, text);
    SetErrorText(errorText, text);
    Cnx_FreeConnection(cnx);
    return false;
  }
  NfcSession *made = nullptr;
  int fd = Cnx_TakeSocket(cnx, true);
  if (fd < 0 || NfcNet_MakeSessionFromFd(&made, false, false, fd, nullptr, nullptr, nullptr,
                                         nullptr) != NFC_SUCCESS) {
    SetErrorText(errorText, "Error turning a connection into a session");
    Cnx_FreeConnection(cnx);
    return false;
  }
  made->role = server ? NFC_ROLE_SERVER : NFC_ROLE_CLIENT;
  made->connected = true;

  char role[kRoleTextLength + 1];
  // The digit describes the peer's role: 0 when this end is the server. The buffer has a twelfth
  // byte for the terminator, which is not sent.
  Str_Sprintf(role, sizeof role, "ISSERVER %d\n", server ? 0 : 1);
  if (NfcNet_Send(made, role, kRoleTextLength) != NFC_SUCCESS) {
    NfcError("%s: Could not send the session role to the peer\n", __func__);
    SetErrorText(errorText, "Error assigning role (server or client) to the peer");
    made->connected = false;  // nothing more is said on a broken exchange
    Nfc_FreeSessionAndCnx(made, cnx);
    return false;
  }
  uint8_t header[4];
  // At most 127 bytes are read into this zeroed buffer, so a NUL always follows the message.
  char text[kMaxSessionIdMessage + 1] = {};
  const char *failure = nullptr;
  uint32_t length = 0;
  // The checks run in order and stop at the first failure. The announced length is converted from
  // network order and bounded before it is used to read into text, and *sessionId is set only by
  // the last step.
  if (!RecvExact(made, header, sizeof header)) {
    NfcError("%s: Failed to read the message header\n", __func__);
    failure = "Error reading the session id";
  } else if ((length = ntohl(*reinterpret_cast<uint32_t *>(header))) >= kMaxSessionIdMessage) {
    NfcError("%s: The session id is longer than what is expected\n", __func__);
    failure = "Error reading the session id";
  } else if (!RecvExact(made, text, length)) {
    NfcError("%s: Expected to read %d got %zd. Code %d\n", __func__, static_cast<int>(length),
             static_cast<ssize_t>(0), static_cast<int>(Nfc_GetLastErrorCode(made)));
    failure = "Error reading the session id";
  } else if ((*sessionId = NfcParseSessionIdMessage(text, length)) == nullptr) {
    failure = "Error reading the session id";
  }
  if (failure != nullptr) {
    SetErrorText(errorText, failure);
    made->connected = false;
    Nfc_FreeSessionAndCnx(made, cnx);
    return false;
  }
  *session = made;
  *connection = cnx;
  return true;
}

// The accepting half of the pairing: lists the session, sends its id and learns which role each
// end plays. It takes over the connection in every case. On success the list owns it and the
// caller frees only the returned id; on null everything has been released.
char *Nfc_CreateAndStoreSession(CnxConnection *connection) {
  int fd = Cnx_TakeSocket(connection, true);
  NfcSession *session = nullptr;
  if (fd < 0 || NfcNet_MakeSessionFromFd(&session, false, false, fd, nullptr, nullptr, nullptr,
                                         nullptr) != NFC_SUCCESS) {
    NfcError("%s: Failed to turn connection into a session\n", __func__);
    Cnx_FreeConnection(connection);
    return nullptr;
  }
  session->role = NFC_ROLE_CLIENT;
  char *id = NfcSessionList_AddSession(session, connection);
  if (id == nullptr) {
    // The peer has heard nothing from this session yet, so it is released without a closing
    // message. It did not enter the list, so it is freed directly.
    session->connected = false;
    Nfc_FreeSessionAndCnx(session, connection);
    return nullptr;
  }
  Log("Turned connection with fd %d into session. Session ptr %p, sessionId %s\n", fd,
      static_cast<void *>(session), kHiddenId);
  // Until the exchange succeeds nothing is said to the peer on release.
  session->connected = false;
  char *message = Str_SafeAsprintf(nullptr, "SESSIONID %s\n", id);
  // The length prefix is in network order and leaves out the terminator: 43 for an id of 32
  // digits.
  uint32_t length = htonl(static_cast<uint32_t>(strlen(message)));
  char role[kRoleTextLength];
  bool peerIsServer = false;
  bool ok = false;
  if (NfcNet_Send(session, &length, sizeof length) != NFC_SUCCESS ||
      NfcNet_Send(session, message, strlen(message)) != NFC_SUCCESS) {
    NfcError("%s: Failed to send the sessionis %s\n", __func__, kHiddenId);
  } else if (!RecvExact(session, role, sizeof role) || !NfcParseRoleLine(role, &peerIsServer)) {
    NfcError("%s: Failed to get the session role for session %s\n", __func__, kHiddenId);
  } else {
    ok = true;
  }
  memset(message, 0, strlen(message));
  free(message);
  if (!ok) {
    bool removed;
    int32_t highest;
    // The session is in the list by now, so it must be released through the list. With force the
    // slot goes whatever its count, and session and connection are freed with it and must not be
    // used again.
    NfcSessionList_RemoveSession(id, true, &removed, &highest);
    free(id);
    return nullptr;
  }
  // The two ends take opposite roles: if the peer serves, this end is the client.
  session->role = peerIsServer ? NFC_ROLE_CLIENT : NFC_ROLE_SERVER;
  // The exchange is complete, so a later release may send the closing message again.
  session->connected = true;
  // The timer gets its own copy of the id, because the callback frees what it is given while the
  // caller frees the returned one. It fires once, and drops the first reference even if the
  // session has found a user.
  if (Poll_RegisterTimer(NfcCleanUnconnectedSessionCB, Util_SafeStrdup(id),
                         static_cast<int64_t>(NFC_UNCONNECTED_SESSION_TIMEOUT_US), false,
                         nullptr) != POLL_STATUS_SUCCESS) {
    NfcError("%s: Could not arm the clean-up timer of a session\n", __func__);
  }
  return id;
}
