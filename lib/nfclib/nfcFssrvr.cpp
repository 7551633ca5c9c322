/*
 * The NFC file server: the messages of block access to one open file or disk, the client calls
 * that send them, and the server's handling of each request. Reads and writes go to the open
 * file's positioned operations, whose completions may arrive on other threads: the last
 * completion of a request sends its reply.
 */
#include "nfcFssrvr.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bitvector.h"
#include "fileIO.h"
#include "md5.h"
#include "nfcLibInt.h"
#include "panic.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

// Rank shared by the response lock and the lock of a checksum request. The functions here do not
// take one of the two while holding the other.
constexpr MX_Rank kResponseLockRank = 0xF0004505;
// Converts a disk's byte size to the sector capacity used for its geometry, and is the unit to
// which checksum reads of a disk are widened.
constexpr uint32_t kSector = 512;
constexpr uint32_t kReadRecord = 12;   /* {u64 offset, u32 length} */
constexpr uint32_t kWriteRecord = 16;  /* {u64 offset, u32 length, u32 compressed length} */
constexpr uint32_t kExtentRecord = 12; /* {u64 offset, u32 length} */
/* Longest path an open may name, its NUL included. */
constexpr uint32_t kMaxPathLength = 4096;

/* Legal response-state moves: [from][to]. */
constexpr bool kResponseTransitions[3][3] = {
    {true, true, false},
    {true, false, true},
    {true, false, false},
};

// Stores the value least significant byte first, whatever the host's own order: 0x01020304 becomes
// 04 03 02 01. Going byte by byte also allows any alignment, which the batch records need because
// they start one byte into the body.
void PutU32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}
void PutU64(uint8_t *at, uint64_t value) {
  PutU32(at, static_cast<uint32_t>(value));
  PutU32(at + 4, static_cast<uint32_t>(value >> 32));
}
uint32_t GetU32(const uint8_t *at) {
  // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or more
  // would be shifted into the sign bit and spoil the 64-bit values built from this.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
uint64_t GetU64(const uint8_t *at) {
  return GetU32(at) | static_cast<uint64_t>(GetU32(at + 4)) << 32;
}

/* One pread or pwrite of a request. */
struct NfcFssrvrIoCtx {
  uint8_t *buffer; /* owned by the operation, or NULL */
  // The size the buffer was allocated with. NfcFssrvrFreeIoBuf needs the same number to give back
  // what was reserved.
  uint32_t bufferSize;
  NfcSession *session;
  // Offset and length are kept for the text of an error message; the operation itself receives
  // them as arguments.
  uint64_t offset;
  uint32_t length;
  // On a batched read this tells the last completion to compress the gathered data before
  // replying. On a batched write it marks a record that had to be inflated first.
  bool compressed;
};

NfcFssrvrResponse *ResponseOf(NfcSession *session) {
  return session->fssrvr.response;
}

NfcFileHandle *FileOf(NfcSession *session) {
  return session->fssrvr.openHandle;
}

/* The disk-library handle of an open disk; NULL for a plain file or nothing open. */
DiskHandle *DiskOf(NfcSession *session) {
  NfcFileHandle *file = FileOf(session);
  // The kind is tested before the cast because a backend's handle is untyped: the text backend,
  // for one, returns its stdio stream there.
  if (file == nullptr || session->fssrvr.openKind != NFC_FSSRVR_OPEN_KIND_DISK) {
    return nullptr;
  }
  return static_cast<DiskHandle *>(file->ops->diskHandle(file->backend));
}

/* Records an error of the request under way, with a text that reaches the client. */
void RecordError(NfcSession *session, NfcErrorCode code, uint64_t subCode, const char *text) {
  // The code and sub-code go through NfcSetErrorEx. The text is also stored in lastErrorText,
  // under the lock that SendRecordedError takes to read it, since completions may record errors
  // from other threads.
  NfcSetErrorEx(session, code, text, "", subCode);
  MXUser_AcquireForWrite(session->lastErrorLock);
  Str_Strcpy(session->lastErrorText, text, sizeof session->lastErrorText);
  MXUser_ReleaseRWLock(session->lastErrorLock);
}

// Wipes what the finished request left behind. NfcFssrvrSendResponse chooses between data and an
// error reply by looking at the session's last error, so a leftover would turn the next good read
// into a failure.
void ClearLastError(NfcSession *session) {
  MXUser_AcquireForWrite(session->lastErrorLock);
  session->lastError = NFC_SUCCESS;
  session->lastErrorText[0] = '\0';
  MXUser_ReleaseRWLock(session->lastErrorLock);
  if (session->currentFile != nullptr) {
    NfcFileHandleSetSubCode(session->currentFile, 0);
  }
}

/* The reply to a refused session-state move. */
NfcErrorCode RefuseTransition(NfcSession *session) {
  NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s",
                         "Illegal state transition during fssrvr session");
  return NFC_INVALID_REQUEST;
}

/* Clears the request of a finished read or write; the I/O buffer stays for the next one. */
void ClearRequest(NfcFssrvrResponse *response) {
  response->pendingIOs.store(0);
  response->multi = false;
  response->write = false;
  response->offset = 0;
  response->replyLength = 0;
}

/* The last completion of a read or write: the reply goes now, or when the server loop is told. */
void Respond(NfcSession *session) {
  NfcFssrvrResponse *response = ResponseOf(session);
  // With a callback installed, the state moves to scheduled and the callback runs as part of that
  // move; NfcFssrvrSendResponse is then left to whoever the callback tells. Without one, the reply
  // is sent right here on the thread that finished the last operation.
  if (session->response != nullptr) {
    NfcFssrvrTransitionResponseState(response, NFC_FSSRVR_RESPONSE_SCHEDULED, session->response,
                                     session->responseData);
  } else {
    NfcFssrvrSendResponse(session);
  }
}

/* Socket buffers that hold a whole large reply: the sender hands it over in one piece instead of
 * waking the receiver for every few hundred kilobytes. */
void WidenSocketBuffers(NfcSession *session) {
  // 4 << 20 is 4194304 bytes, asked for in both directions.
  constexpr int kBufferBytes = 4 << 20;
  int fd = -1;
  if (NfcNet_GetSockFd(session, &fd) != NFC_SUCCESS) {
    return;
  }
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    // A refusal is logged and otherwise ignored: the exchange works with the buffers the system
    // gives, just in smaller steps.
    if (setsockopt(fd, SOL_SOCKET, option, &kBufferBytes, sizeof kBufferBytes) != 0) {
      NfcDebug("%s: setsockopt %d failed\n", __func__, option);
    }
  }
}

/* The error reply of a recorded error: the disk library's or file I/O's own code when the file
 * failed, else the NFC code; the text is the one recorded. */
NfcErrorCode SendRecordedError(NfcSession *session, NfcErrorCode code, uint64_t subCode) {
  // The text is copied under the read lock and sent from the copy, so no lock is held while the
  // network is waited for.
  char text[sizeof session->lastErrorText];
  MXUser_AcquireForRead(session->lastErrorLock);
  memcpy(text, session->lastErrorText, sizeof text);
  MXUser_ReleaseRWLock(session->lastErrorLock);
  text[sizeof text - 1] = '\0';
  // These two codes mean that the disk library or the file layer failed, so the client is sent
  // that layer's sub-code under its own family. On the client, NfcFssrvrProcessErrorMsg turns the
  // family back into the same two codes.
  if (code == NFC_DIVUVOV_ERROR || code == NFC_FILE_ERROR) {
    uint32_t family = session->fssrvr.openKind == NFC_FSSRVR_OPEN_KIND_DISK
                          ? NFC_ERROR_FAMILY_DISK
                          : NFC_ERROR_FAMILY_FILEIO;
    return NfcSendGeneratedErrorMessage(session, family, static_cast<uint32_t>(subCode), text);
  }
  return NfcSendGeneratedErrorMessage(session, NFC_ERROR_FAMILY_NFC, code, text);
}

const char *SubCodeText(NfcSession *session, uint64_t subCode) {
  NfcFileHandle *file = FileOf(session);
  // Error numbers belong to the kind of file that produced them, so the open file's type picks the
  // table. With nothing open there is no table and the text is empty.
  return file != nullptr ? NfcFileErrorText(file->type, subCode) : "";
}

}  // namespace

/*
 * Compression.
 */

bool NfcFssrvrCompress(const void *in, size_t inLength, void *out, size_t capacity,
                       size_t *outLength) {
  *outLength = 0;
  if (in == nullptr || inLength == 0 || out == nullptr) {
    return false;
  }
  z_stream stream = {};
  // Level 1 is zlib's fastest setting, trading some size for speed.
  int status = deflateInit(&stream, 1);
  if (status != Z_OK) {
    NfcError("%s: failure in zlib init, error = %d\n", __func__, status);
    return false;
  }
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
  stream.avail_in = static_cast<uInt>(inLength);
  stream.next_out = static_cast<Bytef *>(out);
  stream.avail_out = static_cast<uInt>(capacity);
  // The whole input is compressed in one call, so the output must have room for the complete
  // stream. Callers size it with compressBound; with less room deflate may stop early, and the
  // function then reports failure with *outLength still 0.
  status = deflate(&stream, Z_FINISH);
  bool done = status == Z_STREAM_END;
  if (!done) {
    NfcError("%s: failed to deflate, error = %d\n", __func__, status);
  } else {
    *outLength = stream.total_out;
  }
  // Runs on success and failure alike, because deflateInit has reserved memory inside the stream
  // by now.
  deflateEnd(&stream);
  return done;
}

bool NfcFssrvrDecompress(const void *in, size_t inLength, void *out, size_t outLength) {
  if (in == nullptr || out == nullptr) {
    return false;
  }
  z_stream stream = {};
  int status = inflateInit(&stream);
  if (status != Z_OK) {
    NfcError("%s: error in zlib initialization, error = %d\n", __func__, status);
    return false;
  }
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
  stream.avail_in = static_cast<uInt>(inLength);
  stream.next_out = static_cast<Bytef *>(out);
  stream.avail_out = static_cast<uInt>(outLength);
  // One call must inflate everything, since the size of the result is known beforehand from the
  // request and the output buffer is exactly that large.
  status = inflate(&stream, Z_FINISH);
  // The stream must end exactly where the announced size does, with nothing left over.
  bool done = status == Z_STREAM_END && stream.total_out == outLength && stream.avail_in == 0;
  if (!done) {
    NfcError("%s: failed to inflate, error = %d\n", __func__, status);
  }
  inflateEnd(&stream);
  return done;
}

// Bytes per checksum of the given type. An unknown type yields 0, which
// NfcFssrvr_GetExtentChecksums multiplies into a size of 0 and so refuses without a test of its
// own.
uint32_t NfcFssrvrChecksumSizeOf(uint32_t type) {
  if (type == NFC_FSSRVR_CHECKSUM_MD5) {
    return NFC_FSSRVR_MD5_SIZE;
  }
  NfcError("%s: Invalid Checksum Type: %d\n", __func__, static_cast<int>(type));
  return 0;
}

/*
 * Client.
 */

namespace {

// Called at the start of the client calls, so that a failure which brings no sub-code from the
// server does not leave an old one in the caller's variable.
void ResetSubCode(uint64_t *subCode) {
  if (subCode != nullptr) {
    *subCode = 0;
  }
}

/*
 * A request is under way from its first byte sent until its reply has been read whole. A call
 * that ends in between (a time-out, a cut, a reply that is not this request's) leaves part of the
 * exchange in the stream, where the next request would take it for its own answer: stale data
 * passed off as the disk's. Such a session takes no more requests; they fail at once.
 */
NfcErrorCode BeginRequest(NfcSession *session, const char *who) {
  if (session->fssrvr.outOfStep) {
    NfcError("%s: the session failed earlier; no request is sent on it\n", who);
    return NfcSetError(session, NFC_NETWORK_ERROR, who,
                       "The session lost step with the server on an earlier request");
  }
  // Set before the first byte goes out. Each early return between here and RequestDone thereby
  // leaves the session refused, without the error paths having to do anything about it.
  session->fssrvr.outOfStep = true;
  return NFC_SUCCESS;
}

/* The exchange is complete: the stream is in step again. */
NfcErrorCode RequestDone(NfcSession *session, NfcErrorCode code) {
  session->fssrvr.outOfStep = false;
  return code;
}

/* A reply that is not the answer to the request sent. */
NfcErrorCode NotThisRequest(const char *who, const char *field, uint64_t got, uint64_t sent) {
  NfcError("%s: reply names %s %llu, the request %llu\n", who, field,
           static_cast<unsigned long long>(got), static_cast<unsigned long long>(sent));
  return NFC_SESSION_ERROR;
}

/* An error reply: its text is read and logged, its code becomes the call's result. */
NfcErrorCode NfcFssrvrProcessErrorMsg(NfcSession *session, const NfcMessage *message,
                                      uint64_t *subCode) {
  NfcErrorPayload payload;
  NfcDecodeError(message, &payload);
  char text[NFC_ERROR_TEXT_MAX] = "";
  // A text that does not fit is not read, which leaves the stream out of step: only a reply read
  // whole ends the request.
  if (payload.textLength > sizeof text) {
    NfcError("%s: error text of %u bytes refused\n", __func__, payload.textLength);
  } else if (payload.textLength > 0 &&
             NfcNet_Recv(session, text, payload.textLength) != NFC_SUCCESS) {
    text[0] = '\0';
  } else {
    RequestDone(session, NFC_SUCCESS);
  }
  text[sizeof text - 1] = '\0';
  // The peer's text need not end in NUL, so its last announced byte is overwritten with one. A
  // five-byte text "abcde" is logged as "abcd".
  if (payload.textLength > 0 && payload.textLength <= sizeof text) {
    text[payload.textLength - 1] = '\0';
  }
  // The family tells whose number the code is. Disk and file codes go to *subCode and the call
  // returns a fixed code for the layer; an NFC code is itself the result.
  switch (payload.family) {
    case NFC_ERROR_FAMILY_NFC:
      NfcError("%s: received NFC error %d from server: %s\n", __func__,
               static_cast<int>(payload.code), text);
      // Returned as they are, these two codes would make the callers treat an error reply as a
      // success or as work still pending, so they become a session error.
      return payload.code == NFC_SUCCESS || payload.code == NFC_ASYNC
                 ? NFC_SESSION_ERROR
                 : static_cast<NfcErrorCode>(payload.code);
    case NFC_ERROR_FAMILY_DISK:
      if (subCode != nullptr) {
        *subCode = payload.code;
      }
      NfcError("%s: received divuVov error %d from server: %s\n", __func__,
               static_cast<int>(payload.code), text);
      return NFC_DIVUVOV_ERROR;
    case NFC_ERROR_FAMILY_FILEIO:
      if (subCode != nullptr) {
        *subCode = payload.code;
      }
      NfcError("Received fileIO error %d from server: %s\n", static_cast<int>(payload.code), text);
      return NFC_FILE_ERROR;
    default:
      // An error reply is never a success, whatever family it names.
      NfcError("%s: received error of unknown kind %u from server: %s\n", __func__, payload.family,
               text);
      return NFC_SESSION_ERROR;
  }
}

NfcErrorCode Unexpected(const char *who, uint32_t type) {
  NfcError("%s: received unexpected message %d from server\n", who, static_cast<int>(type));
  return NFC_SESSION_ERROR;
}

/* Receives the reply to a request of type expected: NFC_SUCCESS with the block, the code of an
 * error reply, or NFC_SESSION_ERROR for another type. */
NfcErrorCode ReceiveReply(NfcSession *session, uint32_t expected, NfcMessage *reply,
                          uint64_t *subCode, const char *who, const char *failure) {
  // Success means that the fixed-size block has arrived, not that the request is over. Data may
  // still follow it, so the session stays marked out of step and the caller calls RequestDone
  // after reading the rest.
  NfcErrorCode code = NfcGetMessage(session, reply);
  if (code != NFC_SUCCESS) {
    NfcError(failure, who, static_cast<int>(code));
    return code;
  }
  uint32_t type = NfcMessageGetType(reply);
  if (type == NFC_ERROR) {
    return NfcFssrvrProcessErrorMsg(session, reply, subCode);
  }
  // The length of whatever follows an unexpected message is unknown here. Nothing more is read,
  // and the session stays closed to further requests.
  if (type != expected) {
    return Unexpected(who, type);
  }
  return NFC_SUCCESS;
}

}  // namespace

// True after an exchange that broke off, and also while one is under way, because BeginRequest
// sets the same flag before sending.
bool NfcFssrvr_SessionLost(const NfcSession *session) {
  return session->fssrvr.outOfStep;
}

// Sends the open request for a file or a disk and reads the size and geometry from the reply. The
// fields of *access mean different things for the two kinds: a file uses both, while for a disk
// access holds the open flags and action is not sent.
NfcErrorCode NfcFssrvrClientOpen(NfcSession *session, const char *path, uint32_t kind,
                                 const NfcFssrvrOpenAccess *access, NfcFssrvrOpenReply *reply,
                                 uint64_t *subCode) {
  const char *who = "NfcFssrvrClientOpen";
  ResetSubCode(subCode);
  if (kind != NFC_FSSRVR_OPEN_KIND_FILE && kind != NFC_FSSRVR_OPEN_KIND_DISK) {
    Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
  // The length counts the terminating NUL, which travels with the path; the longest accepted path
  // therefore has 4095 characters.
  size_t pathLength = strlen(path) + 1;
  if (pathLength > kMaxPathLength) {
    NfcError("%s: path too long\n", who);
    return NFC_INVALID_ARGUMENT;
  }
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_OPEN);
  NfcMessagePutU32(&message, 4, static_cast<uint32_t>(pathLength));
  NfcMessagePutU32(&message, 8, access->access);
  if (kind == NFC_FSSRVR_OPEN_KIND_FILE) {
    NfcDebug("%s: opening file %s, access=%d, action=%d\n", who, path,
             static_cast<int>(access->access), static_cast<int>(access->action));
    NfcMessagePutU32(&message, 12, access->action);
    // The value 1 at this position is what NfcFssrvrOpen tests to tell a file from a disk. The
    // disk branch does not set it.
    NfcMessagePutU32(&message, 16, 1);
  } else {
    NfcDebug("%s: opening disk %s, flags=%d\n", who, path, static_cast<int>(access->access));
  }
  // Both timeouts are chosen by the client and applied by the server: the first is stored in its
  // response record, the second is handed to its network layer when it is not 0.
  NfcMessagePutU32(&message, 20, gNfcTimeouts.fssrvrTimeoutMs);
  NfcMessagePutU32(&message, 24, gNfcTimeouts.fssrvrWriteTimeoutMs);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // Block and path are passed as two pieces of one send, so the path is not copied. The cast is
  // there because iovec has no const form.
  struct iovec pieces[] = {{message.bytes, NFC_MESSAGE_SIZE},
                           {const_cast<char *>(path), pathLength}};
  code = NfcNet_SendV(session, pieces, 2);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send open message\n", who);
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_OPEN_REPLY, &message, subCode, who,
                      "%s: failed to receive open reply (%d)\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  NfcFssrvrOpenReply got = {NfcMessageGetU64(&message, 4), NfcMessageGetU32(&message, 12),
                            NfcMessageGetU32(&message, 16), NfcMessageGetU32(&message, 20),
                            NfcMessageGetU32(&message, 24)};
  NfcDebug("%s: Geometry: len =  %lld, cly = %d, head = %d, sectors = %d\n", who,
           static_cast<long long>(got.size), static_cast<int>(got.cylinders),
           static_cast<int>(got.heads), static_cast<int>(got.sectors));
  if (reply != nullptr) {
    *reply = got;
  }
  // Remembered after the server has accepted the open; on the client side NfcFssrvr_IO prints it
  // in its log line.
  session->fssrvr.openKind = kind;
  WidenSocketBuffers(session);
  return RequestDone(session, NFC_SUCCESS);
}

// The file form of the open. From the reply it passes on just the size, and it leaves *size alone
// when the open fails.
NfcErrorCode NfcFssrvr_OpenFile(NfcSession *session, const char *path, uint32_t access,
                                uint32_t action, uint64_t *size, uint64_t *subCode) {
  NfcFssrvrOpenAccess record = {access, action};
  NfcFssrvrOpenReply reply = {};
  NfcErrorCode code =
      NfcFssrvrClientOpen(session, path, NFC_FSSRVR_OPEN_KIND_FILE, &record, &reply, subCode);
  if (code == NFC_SUCCESS && size != nullptr) {
    *size = reply.size;
  }
  return code;
}

// Reads or writes one range and returns when the answer is complete. buffer must hold length bytes
// in both directions: it is sent after the block for a write and filled after the reply for a
// read.
NfcErrorCode NfcFssrvr_IO(NfcSession *session, bool write, uint64_t offset, uint32_t length,
                          void *buffer, uint64_t *subCode) {
  const char *who = "NfcFssrvr_IO";
  ResetSubCode(subCode);
  NfcDebug("NfcFssrvrIO: write = %d, offset = %lld, length = %d, type = %d\n", write,
           static_cast<long long>(offset), static_cast<int>(length),
           static_cast<int>(session->fssrvr.openKind));
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_IO);
  // Byte 4 carries the direction, 1 for a write. The server tests it for exactly 1 and sets it the
  // same way in the reply, where it is compared below.
  message.bytes[4] = write ? 1 : 0;
  NfcMessagePutU64(&message, 8, offset);
  NfcMessagePutU32(&message, 16, length);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // A write's block and data leave in one piece: the server answers only once it has both.
  struct iovec pieces[] = {{message.bytes, NFC_MESSAGE_SIZE}, {buffer, write ? length : 0u}};
  code = NfcNet_SendV(session, pieces, 2);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send io message\n", who);
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_IO, &message, subCode, who,
                      "%s: failed to receive io reply (%d)\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  // The reply repeats the request: one that names another is not this request's answer (a late
  // reply to an earlier one, or a lie), and its data must never be taken for this range.
  if ((message.bytes[4] != 0) != write) {
    return NotThisRequest(who, "direction", message.bytes[4], write);
  }
  if (NfcMessageGetU64(&message, 8) != offset) {
    return NotThisRequest(who, "offset", NfcMessageGetU64(&message, 8), offset);
  }
  if (NfcMessageGetU32(&message, 16) != length) {
    return NotThisRequest(who, "length", NfcMessageGetU32(&message, 16), length);
  }
  // The block is followed by data for a read alone. The length was just checked against the
  // request, so exactly length bytes fit the caller's buffer.
  if (!write && length > 0) {
    code = NfcNet_Recv(session, buffer, length);
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to receive read data\n", who);
      return code;
    }
  }
  return RequestDone(session, NFC_SUCCESS);
}

// Asks the server to close its file and waits for the outcome. A failed write-back on the server
// comes back as an error reply and becomes this call's result; the session itself stays usable for
// another open.
NfcErrorCode NfcFssrvr_Close(NfcSession *session, uint64_t *subCode) {
  const char *who = "NfcFssrvr_Close";
  ResetSubCode(subCode);
  NfcDebug("%s: Closing file.\n", who);
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_CLOSE);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send close message\n", who);
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_CLOSE, &message, subCode, who,
                      "%s: failed to receive reply to close message (%d)\n");
  return code == NFC_SUCCESS ? RequestDone(session, code) : code;
}

namespace {

/* Sends a metadata request of type with its data; the reply's block in *reply. */
NfcErrorCode NfcFssrvrSendDDBMessage(NfcSession *session, uint32_t type, const char *key,
                                     const char *value, NfcMessage *reply, uint64_t *subCode) {
  const char *who = "NfcFssrvrSendDDBMessage";
  size_t length = 0;
  // The announced length counts the strings with their NULs. A get of key "ab" sends 3 bytes; a
  // set of "ab" to "c" sends 2 + 1 + 2 = 5. Enumeration has no data.
  switch (type) {
    case NFC_FSSRVR_DDB_ENUM:
      break;
    case NFC_FSSRVR_DDB_GET:
    case NFC_FSSRVR_DDB_REMOVE:
      length = strlen(key) + 1;
      break;
    case NFC_FSSRVR_DDB_SET:
      length = strlen(key) + strlen(value) + 2;
      break;
    default:
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
  }
  if (length > UINT32_MAX) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcMessage message;
  NfcInitMessage(&message, type);
  NfcMessagePutU32(&message, 4, static_cast<uint32_t>(length));
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // Block, key and value leave together, each with its NUL, straight from the caller's strings.
  struct iovec pieces[3] = {{message.bytes, NFC_MESSAGE_SIZE}, {nullptr, 0}, {nullptr, 0}};
  // The pieces stay empty where a request has nothing to send, so the same three-piece send serves
  // the four request types.
  if (key != nullptr && length > 0) {
    pieces[1] = {const_cast<char *>(key), strlen(key) + 1};
  }
  if (type == NFC_FSSRVR_DDB_SET) {
    pieces[2] = {const_cast<char *>(value), strlen(value) + 1};
  }
  code = NfcNet_SendV(session, pieces, 3);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send request of type %d, error = %s\n", who, static_cast<int>(type),
             Nfc_ErrCodeToString(code, 0));
    return code;
  }
  code = NfcGetMessage(session, reply);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to receive reply for message type %d, error = %s\n", who,
             static_cast<int>(type), Nfc_ErrCodeToString(code, 0));
    return code;
  }
  // On success the flag set by BeginRequest is still up. The caller reads the data length from the
  // reply and ends the exchange itself, either at once or through NfcFssrvrGetDDBMessage.
  uint32_t got = NfcMessageGetType(reply);
  if (got == NFC_ERROR) {
    return NfcFssrvrProcessErrorMsg(session, reply, subCode);
  }
  if (got != type) {
    NfcError("%s: received unexpected message %d from server, was expecting %d\n", who,
             static_cast<int>(got), static_cast<int>(type));
    return NFC_SESSION_ERROR;
  }
  return NFC_SUCCESS;
}

/* The reply data of a metadata request: a new buffer of length bytes ending in NUL. */
NfcErrorCode NfcFssrvrGetDDBMessage(NfcSession *session, uint32_t length, char **data) {
  const char *who = "NfcFssrvrGetDDBMessage";
  *data = nullptr;
  // No disk database is larger: a bigger announcement is a broken or lying peer, refused before
  // anything is reserved for it.
  if (length > NFC_FSSRVR_MAX_DDB_REPLY) {
    NfcError("%s: reply of %u bytes is larger than any disk database\n", who, length);
    return NFC_SESSION_ERROR;
  }
  *data = static_cast<char *>(malloc(length));
  if (*data == nullptr) {
    NfcError("%s: out of memory.\n", who);
    return NFC_NO_MEMORY;
  }
  // Callers come here with a length above 0, having dealt with an empty reply themselves. The test
  // below needs that, since it looks at the byte at length - 1.
  NfcErrorCode code = NfcNet_Recv(session, *data, length);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to receive reply buffer, error = %d\n", who, static_cast<int>(code));
  } else if ((*data)[length - 1] != '\0') {
    NfcError("%s: reply message improperly terminated\n", who);
    code = NFC_SESSION_ERROR;
  }
  // On failure the buffer is freed and *data set back to null, so the caller owns a buffer only
  // after a success.
  if (code != NFC_SUCCESS) {
    free(*data);
    *data = nullptr;
    return code;
  }
  return RequestDone(session, NFC_SUCCESS);
}

}  // namespace

// Fetches the names of the disk's metadata entries. The list is emptied first and filled last, so
// on failure it holds nothing; on success NfcFssrvr_FreeKeyList releases it.
NfcErrorCode NfcFssrvr_DDBEnum(NfcSession *session, NfcFssrvrKeyList *list) {
  const char *who = "NfcFssrvr_DDBEnum";
  list->count = 0;
  list->keys = nullptr;
  NfcMessage reply;
  NfcErrorCode code =
      NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDB_ENUM, nullptr, nullptr, &reply, nullptr);
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint32_t length = NfcMessageGetU32(&reply, 4);
  // The server sends length 0 for a disk without entries. No data follows, so this is a complete
  // and successful answer.
  if (length == 0) {
    NfcDebug("%s: received an empty list from DDBEnum\n", who);
    return RequestDone(session, NFC_SUCCESS);
  }
  char *data = nullptr;
  code = NfcFssrvrGetDDBMessage(session, length, &data);
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint64_t count = 0;
  // The keys come as one block with a NUL after each, so counting NULs counts keys: the five bytes
  // "a", NUL, "b", "c", NUL hold two.
  for (uint32_t i = 0; i < length; i++) {
    count += data[i] == '\0';
  }
  if (count > NFC_FSSRVR_MAX_DDB_KEYS) {
    NfcError("NfcFssrvr_DDBEnum: Unexpectedly large DDB key size.\n");
    free(data);
    session->fssrvr.outOfStep = true;  // a peer that sends this is not trusted further
    return NFC_SESSION_ERROR;
  }
  list->keys = static_cast<char **>(Util_SafeCalloc(count, sizeof(char *)));
  const char *at = data;
  // The walk takes exactly as many steps as there are NULs. NfcFssrvrGetDDBMessage has checked
  // that the last byte is one, so strlen stops inside the block.
  for (uint64_t i = 0; i < count; i++) {
    list->keys[i] = Util_SafeStrdup(at);
    at += strlen(at) + 1;
  }
  list->count = static_cast<uint32_t>(count);
  free(data);
  return NFC_SUCCESS;
}

NfcErrorCode NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value,
                              uint64_t *subCode) {
  ResetSubCode(subCode);
  *value = nullptr;
  NfcMessage reply;
  NfcErrorCode code =
      NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDB_GET, key, nullptr, &reply, subCode);
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint32_t length = NfcMessageGetU32(&reply, 4);
  // A key that does not exist is not an error: the call succeeds with *value still null. An entry
  // with an empty value differs from this, as its reply has length 1 for the NUL.
  if (length == 0) {
    NfcDebug("%s: %s ddb entry was not found\n", __func__, key);
    return RequestDone(session, NFC_SUCCESS);
  }
  return NfcFssrvrGetDDBMessage(session, length, value);
}

NfcErrorCode NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value,
                              uint64_t *subCode) {
  ResetSubCode(subCode);
  NfcMessage reply;
  NfcErrorCode code =
      NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDB_SET, key, value, &reply, subCode);
  return code == NFC_SUCCESS ? RequestDone(session, code) : code;
}

NfcErrorCode NfcFssrvr_DDBRemove(NfcSession *session, const char *key, uint64_t *subCode) {
  ResetSubCode(subCode);
  NfcMessage reply;
  NfcErrorCode code =
      NfcFssrvrSendDDBMessage(session, NFC_FSSRVR_DDB_REMOVE, key, nullptr, &reply, subCode);
  return code == NFC_SUCCESS ? RequestDone(session, code) : code;
}

// Frees the strings and then the array, and leaves the list empty so that a second call finds
// nothing to free. The list structure itself belongs to the caller.
void NfcFssrvr_FreeKeyList(NfcFssrvrKeyList *list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; i++) {
    free(list->keys[i]);
  }
  free(list->keys);
  list->keys = nullptr;
  list->count = 0;
}

NfcErrorCode NfcFssrvr_GetAllocatedSectorChunks(NfcSession *session, uint32_t firstLink,
                                                uint32_t numLinks, uint64_t *chunkSize,
                                                BitVector **bitmap, uint64_t *subCode) {
  const char *who = "NfcFssrvr_GetAllocatedSectorChunks";
  ResetSubCode(subCode);
  if (session == nullptr || chunkSize == nullptr || bitmap == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  *bitmap = nullptr;
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_ASM);
  NfcMessagePutU32(&message, 4, firstLink);
  NfcMessagePutU32(&message, 8, numLinks);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send request, error = %d\n", who, static_cast<int>(code));
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_ASM, &message, subCode, who,
                      "%s: failed to receive reply, error = %d\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint64_t chunk = NfcMessageGetU64(&message, 12);
  uint32_t encoding = NfcMessageGetU32(&message, 20);
  uint32_t words = NfcMessageGetU32(&message, 24);
  NfcDebug("%s: sending reply {chunkSize=%llu, bitvectorSize=%u encoding=%d}\n", who,
           static_cast<unsigned long long>(chunk), words, static_cast<int>(encoding));
  // 0 stands for the one form understood here, plain 32-bit words. Anything else is refused before
  // the words are read, which leaves the session out of step.
  if (encoding != 0) {
    NfcError("%s: received vector encoding, expected %d got %d\n", who, 0,
             static_cast<int>(encoding));
    return NFC_SESSION_ERROR;
  }
  // The bit count must fit the vector's 32-bit count as well as the byte count its 32 bits.
  if (words >= 0x20000000 || static_cast<uint64_t>(words) * 32 > BitVector_MaxBits()) {
    NfcError("%s: received unexpected bv, size %d > INT_MAX from server\n", who,
             static_cast<int>(words));
    return NFC_NO_MEMORY;
  }
  // The reply gives its size in words of 32 bits: 3 words make a vector of 96 bits and are
  // followed by 12 bytes of data.
  BitVector *vector = BitVector_Alloc(words * 32);
  if (vector == nullptr) {
    NfcError("%s: allocation failure\n", who);
    return NFC_SESSION_ERROR;
  }
  if (words > 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(words) * 4);
    code = NfcNet_Recv(session, bytes.data(), bytes.size());
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to receive bv of size %d, error = %d\n", who, static_cast<int>(words),
               static_cast<int>(code));
      BitVector_Free(vector);
      return code;
    }
    // The words are decoded one at a time instead of received straight into the vector, because
    // the wire order is fixed and the host's may differ.
    for (uint32_t i = 0; i < words; i++) {
      vector->words[i] = GetU32(bytes.data() + 4 * static_cast<size_t>(i));
    }
  }
  *chunkSize = chunk;
  *bitmap = vector;
  return RequestDone(session, NFC_SUCCESS);
}

// Asks for the stored hashes of count offsets. On success *hashes is a block of count hashes of
// *hashLength bytes each, in the order of the offsets, and the caller frees it. It stays null when
// the server has no hash data to send.
NfcErrorCode NfcFssrvr_DigestGetHashByOffset(NfcSession *session, uint32_t count,
                                             const uint64_t *offsets, uint32_t *hashLength,
                                             uint8_t **hashes, uint64_t *subCode) {
  const char *who = "NfcFssrvr_DigestGetHashByOffset";
  ResetSubCode(subCode);
  if (session == nullptr || count == 0 || offsets == nullptr || hashLength == nullptr ||
      hashes == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  *hashes = nullptr;
  *hashLength = 0;
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_CHM);
  NfcMessagePutU32(&message, 8, count);
  // Each offset takes 8 bytes, so 3 offsets make a body of 24. The server works out the same
  // length from the count in the block.
  std::vector<uint8_t> body(static_cast<size_t>(count) * 8);
  for (uint32_t i = 0; i < count; i++) {
    PutU64(body.data() + 8 * static_cast<size_t>(i), offsets[i]);
  }
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  struct iovec pieces[] = {{message.bytes, NFC_MESSAGE_SIZE}, {body.data(), body.size()}};
  code = NfcNet_SendV(session, pieces, 2);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send request, error = %d\n", who, static_cast<int>(code));
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_CHM, &message, subCode, who,
                      "%s: failed to receive reply, error = %d\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint32_t length = NfcMessageGetU32(&message, 4);
  uint32_t got = NfcMessageGetU32(&message, 8);
  NfcDebug("%s: sending reply {numOffsets=%u, hashLength=%u}\n", who, got, length);
  // The reply answers the offsets asked for; any other count is not this request's reply.
  if (got != count && got != 0 && length != 0) {
    NfcError("%s: reply for %u offsets, asked %u\n", who, got, count);
    return NFC_SESSION_ERROR;
  }
  if (length != 0 && got != 0) {
    // Multiplied in 64 bits, as both factors come from the peer and their 32-bit product could
    // wrap to a small buffer. For 3 offsets and hashes of 20 bytes it is 60.
    uint64_t size = static_cast<uint64_t>(length) * got;
    uint8_t *buffer = size <= SIZE_MAX / 2 ? static_cast<uint8_t *>(malloc(size)) : nullptr;
    if (buffer == nullptr) {
      NfcError("%s: allocation failure\n", who);
      return NFC_SESSION_ERROR;
    }
    code = NfcNet_Recv(session, buffer, size);
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to receive bv of size %d, error = %d\n", who, static_cast<int>(size),
               static_cast<int>(code));
      free(buffer);
      return code;
    }
    *hashes = buffer;
  }
  *hashLength = length;
  return RequestDone(session, NFC_SUCCESS);
}

// Asks the server to release a range of sectors. The server answers after the unmap has ended, so
// a success here is the result of the work and not just of its acceptance.
NfcErrorCode NfcFssrvr_Unmap(NfcSession *session, uint64_t startSector, uint64_t numSectors,
                             uint64_t *subCode) {
  const char *who = "NfcFssrvr_Unmap";
  ResetSubCode(subCode);
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_UNMAP_REQ);
  NfcMessagePutU64(&message, 4, startSector);
  NfcMessagePutU64(&message, 12, numSectors);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send unmap message, error: %d\n", who, static_cast<int>(code));
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_UNMAP_REQ, &message, subCode, who,
                      "%s: failed to receive response for unmap msg, error: %d\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  // The reply repeats the range, and both values are compared as NfcFssrvr_IO does with its own,
  // so that another request's answer is not taken for this one.
  if (NfcMessageGetU64(&message, 4) != startSector) {
    return NotThisRequest(who, "first sector", NfcMessageGetU64(&message, 4), startSector);
  }
  if (NfcMessageGetU64(&message, 12) != numSectors) {
    return NotThisRequest(who, "sector count", NfcMessageGetU64(&message, 12), numSectors);
  }
  return RequestDone(session, NFC_SUCCESS);
}

// Asks for the checksum of each extent. checksums must have room for count checksums of the given
// type; they arrive in the order of the extents.
NfcErrorCode NfcFssrvr_GetExtentChecksums(NfcSession *session, uint32_t count,
                                          const NfcFssrvrExtent *extents, uint32_t type,
                                          uint8_t *checksums, uint64_t *subCode) {
  const char *who = "NfcFssrvr_GetExtentChecksums";
  ResetSubCode(subCode);
  if (session == nullptr || count == 0 || extents == nullptr || checksums == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_CKSM_XTNT_REQ);
  NfcMessagePutU32(&message, 4, count);
  NfcMessagePutU32(&message, 8, type);
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // One record is 12 bytes, the offset and then the length at byte 8. Two extents make a body of
  // 24 bytes.
  std::vector<uint8_t> body(static_cast<size_t>(count) * kExtentRecord);
  for (uint32_t i = 0; i < count; i++) {
    PutU64(body.data() + kExtentRecord * static_cast<size_t>(i), extents[i].offset);
    PutU32(body.data() + kExtentRecord * static_cast<size_t>(i) + 8, extents[i].length);
  }
  struct iovec pieces[] = {{message.bytes, NFC_MESSAGE_SIZE}, {body.data(), body.size()}};
  code = NfcNet_SendV(session, pieces, 2);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send extent list of size = %u, error = %d\n", who, count,
             static_cast<int>(code));
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_CKSM_XTNT_REQ, &message, subCode, who,
                      "%s: failed to receive response, error = %d\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint32_t got = NfcMessageGetU32(&message, 4);
  uint32_t gotType = NfcMessageGetU32(&message, 8);
  NfcDebug("%s: received cksm msg {numExtents=%u, cksmType=%u}\n", who, got, gotType);
  // The 64-bit product is 0 for an unknown type as well as for a count of 0, so this single test
  // catches both.
  uint64_t size = static_cast<uint64_t>(NfcFssrvrChecksumSizeOf(gotType)) * got;
  if (size == 0) {
    NfcError("%s: numExtents is zero.\n", who);
    return NFC_SESSION_ERROR;
  }
  // The caller's buffer holds the checksums it asked for, and no more.
  if (got != count || gotType != type) {
    NfcError("%s: reply for %u extents of type %u, asked %u of type %u\n", who, got, gotType, count,
             type);
    return NFC_SESSION_ERROR;
  }
  code = NfcNet_Recv(session, checksums, size);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to receive checksums, error = %d\n", who, static_cast<int>(code));
    return code;
  }
  return RequestDone(session, NFC_SUCCESS);
}

/*
 * Client batches.
 */

struct NfcFssrvrMultiIO {
  // One range of a batch. data is used for writes: it holds what goes on the wire, already
  // compressed where that paid off, while length keeps the plain size.
  struct Request {
    uint64_t offset;
    uint32_t length;
    uint32_t compressedLength; /* 0: data holds the bytes as they are */
    std::vector<uint8_t> data;
  };
  bool write;
  bool compress;
  // The order in which ranges were added is the order on the wire, in the result of a read and in
  // the answers of NfcFssrvr_GetNextResult.
  std::vector<Request> requests;
  size_t cursor = 0;
  uint64_t cursorOffset = 0; /* bytes of the result before the cursor's request */
  // The plain bytes of a finished read, range after range without gaps. It stays empty for a
  // write.
  std::vector<uint8_t> result;
  // Sum of the plain lengths, kept at or below NFC_FSSRVR_MAX_MULTI_IO by the two functions that
  // add ranges. The server refuses a batch above the same limit.
  uint64_t total = 0;
};

// Makes an empty batch whose direction and compression are fixed for its whole life. The caller
// adds ranges, runs it with NfcFssrvr_DoMultiIO, walks the results and frees it with
// NfcFssrvr_FreeMultiIO.
NfcFssrvrMultiIO *NfcFssrvr_CreateMultiIO(bool write, bool compress) {
  NfcFssrvrMultiIO *batch = new NfcFssrvrMultiIO;
  batch->write = write;
  batch->compress = compress;
  return batch;
}

bool NfcFssrvr_AddRead(NfcFssrvrMultiIO *batch, uint64_t offset, uint32_t length) {
  if (batch == nullptr || batch->write) {
    NfcError("%s: Invalid arguments.\n", __func__);
    return false;
  }
  // The sum is formed in 64 bits and cannot wrap. A range that would pass the limit is left out
  // and the batch stays as it was, so the caller can send it and begin another.
  if (batch->total + length > NFC_FSSRVR_MAX_MULTI_IO) {
    NfcError("%s: Exceeded max request size.\n", __func__);
    return false;
  }
  batch->requests.push_back({offset, length, 0, {}});
  batch->total += length;
  return true;
}

// Copies or compresses the data into the batch, so the caller's buffer is free again on return.
// Adding the range does not touch the network.
bool NfcFssrvr_AddWrite(NfcFssrvrMultiIO *batch, uint64_t offset, uint32_t length,
                        const void *data) {
  if (batch == nullptr || !batch->write || data == nullptr) {
    NfcError("%s: Invalid arguments.\n", __func__);
    return false;
  }
  if (batch->total + length > NFC_FSSRVR_MAX_MULTI_IO) {
    NfcError("%s: exceeded max request size.\n", __func__);
    return false;
  }
  NfcFssrvrMultiIO::Request request = {offset, length, 0, {}};
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (batch->compress && length > 0) {
    // Data that does not shrink travels as it is (compressed length 0), so that a batch of
    // incompressible data still goes.
    std::vector<uint8_t> packed(compressBound(length));
    size_t packedLength = 0;
    if (NfcFssrvrCompress(bytes, length, packed.data(), packed.size(), &packedLength) &&
        packedLength < length) {
      NfcDebug("Compressed length = %zd", packedLength);
      packed.resize(packedLength);
      request.compressedLength = static_cast<uint32_t>(packedLength);
      request.data = std::move(packed);
    }
  }
  // Covers three cases: compression is off, it failed, or its result was no smaller. The bytes
  // then go as they are, and the 0 tells the server to write them without inflating.
  if (request.compressedLength == 0) {
    request.data.assign(bytes, bytes + length);
  }
  batch->requests.push_back(std::move(request));
  batch->total += length;
  return true;
}

namespace {

NfcErrorCode NfcFssrvrDiskMultiWrite(NfcFssrvrMultiIO *batch, NfcSession *session,
                                     uint64_t *subCode) {
  const char *who = "NfcFssrvrDiskMultiWrite";
  // Starts at 1 for the flag byte ahead of the records. Two plain writes of 512 bytes give 1 + 2 *
  // (16 + 512) = 1057.
  uint64_t body = 1;
  for (const auto &request : batch->requests) {
    body += kWriteRecord + request.data.size();
  }
  if (body > UINT32_MAX) {
    NfcError("%s: failed to get size of multiwrite.", who);
    return NFC_NOT_SUPPORTED;
  }
  // Block, flag, records and data are laid out in one buffer and leave in one send. A record is
  // directly followed by its data, so the server finds the next record by stepping over both.
  std::vector<uint8_t> wire(NFC_MESSAGE_SIZE + body);
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_MULTI_IO);
  message.bytes[4] = 1;
  NfcMessagePutU32(&message, 16, static_cast<uint32_t>(body));
  memcpy(wire.data(), message.bytes, NFC_MESSAGE_SIZE);
  uint8_t *at = wire.data() + NFC_MESSAGE_SIZE;
  *at++ = batch->compress ? 1 : 0;
  for (const auto &request : batch->requests) {
    PutU64(at, request.offset);
    PutU32(at + 8, request.length);
    // The plain length above says how much is written to the file; this one says how many bytes
    // follow here, with 0 meaning as many as the plain length.
    PutU32(at + 12, request.compressedLength);
    at += kWriteRecord;
    if (!request.data.empty()) {
      memcpy(at, request.data.data(), request.data.size());
      at += request.data.size();
    }
  }
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  code = NfcNet_Send(session, wire.data(), wire.size());
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send io message\n", who);
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_MULTI_IO, &message, subCode, who,
                      "%s: failed to receive io reply (%d)\n");
  // The reply to a write has no data after its block, so the exchange is complete as soon as the
  // block has arrived.
  return code == NFC_SUCCESS ? RequestDone(session, code) : code;
}

NfcErrorCode NfcFssrvrDiskMultiRead(NfcFssrvrMultiIO *batch, NfcSession *session,
                                    uint64_t *subCode) {
  const char *who = "NfcFssrvrDiskMultiRead";
  // The flag byte and 12 bytes for each range: three reads make a body of 37 bytes. Nothing else
  // is sent, as the data flows the other way.
  uint64_t body = 1 + static_cast<uint64_t>(kReadRecord) * batch->requests.size();
  if (body > UINT32_MAX) {
    return NFC_NOT_SUPPORTED;
  }
  std::vector<uint8_t> wire(NFC_MESSAGE_SIZE + body);
  NfcMessage message;
  NfcInitMessage(&message, NFC_FSSRVR_MULTI_IO);
  // The total goes ahead of the records so that the server can compare it with their sum before it
  // sizes its buffer.
  NfcMessagePutU32(&message, 8, static_cast<uint32_t>(batch->total));
  NfcMessagePutU32(&message, 16, static_cast<uint32_t>(body));
  memcpy(wire.data(), message.bytes, NFC_MESSAGE_SIZE);
  uint8_t *at = wire.data() + NFC_MESSAGE_SIZE;
  *at++ = batch->compress ? 1 : 0;
  for (const auto &request : batch->requests) {
    PutU64(at, request.offset);
    PutU32(at + 8, request.length);
    at += kReadRecord;
  }
  NfcErrorCode code = BeginRequest(session, who);
  if (code != NFC_SUCCESS) {
    return code;
  }
  code = NfcNet_Send(session, wire.data(), wire.size());
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send io message\n", who);
    return code;
  }
  code = ReceiveReply(session, NFC_FSSRVR_MULTI_IO, &message, subCode, who,
                      "%s: failed to receive io reply (%d)\n");
  if (code != NFC_SUCCESS) {
    return code;
  }
  uint32_t length = NfcMessageGetU32(&message, 16);
  // Plain data is exactly what was asked; a zlib stream of it is at most its bound.
  uint64_t most = batch->compress ? compressBound(batch->total) : batch->total;
  if (length > most || (!batch->compress && length != batch->total)) {
    NfcError("%s: reply of %u bytes for %llu asked\n", who, length,
             static_cast<unsigned long long>(batch->total));
    return NFC_SESSION_ERROR;
  }
  // The reply is taken in whole before anything is decoded. Its length was bounded above, so a
  // peer cannot make this buffer larger than the request justifies.
  std::vector<uint8_t> received;
  received.resize(length);
  if (length > 0) {
    code = NfcNet_Recv(session, received.data(), length);
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to receive multiread data\n", who);
      return code;
    }
  }
  // Plain data is already in its final layout and becomes the result without a copy.
  if (!batch->compress) {
    batch->result = std::move(received);
    return RequestDone(session, NFC_SUCCESS);
  }
  // Sized to the plain total, because NfcFssrvrDecompress accepts the stream only if it yields
  // exactly that many bytes.
  batch->result.assign(batch->total, 0);
  if (batch->total > 0 &&
      !NfcFssrvrDecompress(received.data(), length, batch->result.data(), batch->total)) {
    NfcError("%s: could not decompress data", who);
    // A partly inflated buffer is thrown away, so NfcFssrvr_GetNextResult gives no data for it.
    // The exchange is not marked done either, and the session takes no further requests.
    batch->result.clear();
    return NFC_COMPRESSION_ERROR;
  }
  return RequestDone(session, NFC_SUCCESS);
}

}  // namespace

NfcErrorCode NfcFssrvr_DoMultiIO(NfcFssrvrMultiIO *batch, NfcSession *session, uint64_t *subCode) {
  ResetSubCode(subCode);
  if (batch == nullptr || session == nullptr) {
    return NFC_NOT_SUPPORTED;
  }
  // The result walk is set back to the first range for this run.
  batch->cursor = 0;
  batch->cursorOffset = 0;
  return batch->write ? NfcFssrvrDiskMultiWrite(batch, session, subCode)
                      : NfcFssrvrDiskMultiRead(batch, session, subCode);
}

// Hands out the ranges one by one in the order they were added, and returns false when there are
// none left. *data points into the batch and is valid until the batch is run again or freed.
bool NfcFssrvr_GetNextResult(NfcFssrvrMultiIO *batch, uint64_t *offset, uint32_t *length,
                             const uint8_t **data) {
  if (batch == nullptr || offset == nullptr || length == nullptr) {
    NfcError("%s: Invalid arguments.\n", __func__);
    return false;
  }
  if (batch->cursor >= batch->requests.size()) {
    return false;
  }
  const auto &request = batch->requests[batch->cursor];
  *offset = request.offset;
  *length = request.length;
  if (data != nullptr) {
    // A range gets a pointer when the received bytes cover it to its end. After reads of 4096 and
    // 512 bytes the second range starts at byte 4096 and needs a result of 4608. A write, or a
    // read that brought no data, gives null.
    bool have = !batch->write && batch->cursorOffset + request.length <= batch->result.size();
    *data = have ? batch->result.data() + batch->cursorOffset : nullptr;
  }
  batch->cursorOffset += request.length;
  batch->cursor++;
  return true;
}

void NfcFssrvr_FreeMultiIO(NfcFssrvrMultiIO *batch) {
  delete batch;
}

/*
 * Server: the response record.
 */

const char *NfcFssrvrResponseStateName(uint32_t state) {
  switch (state) {
    case NFC_FSSRVR_RESPONSE_IDLE:
      return "NFC_FSSRVR_RESPONSE_IDLE";
    case NFC_FSSRVR_RESPONSE_SCHEDULING:
      return "NFC_FSSRVR_RESPONSE_SCHEDULING";
    case NFC_FSSRVR_RESPONSE_SCHEDULED:
      return "NFC_FSSRVR_RESPONSE_SCHEDULED";
    default:
      return "Unrecognized NFC Fssrvr response state";
  }
}

// Makes one move of the reply's life cycle under its lock. A request goes from idle to scheduling,
// then either straight to idle once its reply is sent or through scheduled when the sending is
// left to the server loop. Any state may go to idle, and scheduled can be reached from scheduling
// alone.
bool NfcFssrvrTransitionResponseState(NfcFssrvrResponse *response, uint32_t state,
                                      NfcResponseFunc callback, void *data) {
  const char *who = "NfcFssrvrTransitionResponseState";
  MXUser_AcquireExclLock(response->lock);
  uint32_t from = response->state;
  // The range of both values is tested before they index the table, so a state out of range is
  // refused like an illegal move.
  if (from > NFC_FSSRVR_RESPONSE_SCHEDULED || state > NFC_FSSRVR_RESPONSE_SCHEDULED ||
      !kResponseTransitions[from][state]) {
    // A reply scheduled twice would be sent twice; refused, never made.
    NfcError(
        "%s: Invalid NFC state transition requested: source state: %s, destination state: %s \n",
        who, NfcFssrvrResponseStateName(from), NfcFssrvrResponseStateName(state));
    MXUser_ReleaseExclLock(response->lock);
    return false;
  }
  // The callback runs with the lock held and before the new state is stored. It must not come back
  // into a function that takes this lock; whoever it wakes can see the new state once the lock is
  // released.
  if (callback != nullptr) {
    callback(data);
  }
  response->state = state;
  // Waiters sleep while the state is scheduling, so entering that state has nothing to tell them;
  // each other move wakes them.
  if (state != NFC_FSSRVR_RESPONSE_SCHEDULING) {
    NfcDebug("%s: Broadcasting with responseState= %s \n", who, NfcFssrvrResponseStateName(state));
    MXUser_BroadcastCondVar(response->cond);
  }
  MXUser_ReleaseExclLock(response->lock);
  return true;
}

// Blocks until no read or write is between its start and its last completion. A missing record or
// lock means that the open did not get far enough to start one, and there is nothing to wait for.
void NfcFssrvrWaitForResponseState(NfcFssrvrResponse *response) {
  if (response == nullptr || response->lock == nullptr) {
    return;
  }
  MXUser_AcquireExclLock(response->lock);
  // The state is tested again after each wake-up, as a condition variable may wake without cause
  // and another thread may have started a new request meanwhile.
  while (response->state == NFC_FSSRVR_RESPONSE_SCHEDULING) {
    NfcDebug("%s: Waiting on the condvar response state \n", __func__);
    MXUser_WaitCondVarExclLock(response->lock, response->cond);
    NfcDebug("%s: Wake up on broadcast, in response state: %s \n", __func__,
             NfcFssrvrResponseStateName(response->state));
  }
  MXUser_ReleaseExclLock(response->lock);
}

// Allocates a buffer that counts against the library's shared memory budget. It must be released
// with NfcFssrvrFreeIoBuf and the same size, or the budget drifts.
void *NfcFssrvrAllocateIoBuf(uint32_t size) {
  // A size of 0 is treated as 1 here and in NfcFssrvrFreeIoBuf. A null result therefore means
  // failure, and the amounts reserved and returned agree.
  uint32_t reserved = size == 0 ? 1 : size;
  if (NfcCheckAndReserveMem(&nfcMemReserved, reserved) != NFC_SUCCESS) {
    return nullptr;
  }
  // Aligned, so that a file opened for direct I/O can read into it.
  void *buffer = nullptr;
  if (posix_memalign(&buffer, 4096, reserved) != 0) {
    NfcError("%s: Cannot allocate fssrvr IO buffer, malloc failed", __func__);
    // The reservation came first, so it has to be undone when the allocation fails.
    nfcMemReserved.fetch_sub(reserved);
    return nullptr;
  }
  return buffer;
}

void NfcFssrvrFreeIoBuf(void *buffer, uint32_t size) {
  if (buffer != nullptr) {
    free(buffer);
    nfcMemReserved.fetch_sub(size == 0 ? 1 : size);
  }
}

namespace {

/* The I/O buffer keeps room in front for the reply block, so that a read's reply and its data
 * leave in one send; the room is one page, so that the data stays aligned for direct I/O. */
constexpr uint32_t kIoBufHeadroom = 4096;
// NfcFssrvrSendResponse writes a whole block directly in front of the data, so the headroom must
// not be smaller than one.
static_assert(kIoBufHeadroom >= NFC_MESSAGE_SIZE);

void FreeResponseIoBuf(NfcFssrvrResponse *response) {
  if (response->ioBuf != nullptr) {
    // ioBuf points past the headroom, so the start of the allocation lies 4096 bytes before it. A
    // buffer for 512 bytes was allocated, and is given back, as 4608.
    NfcFssrvrFreeIoBuf(response->ioBuf - kIoBufHeadroom, response->ioBufCapacity + kIoBufHeadroom);
  }
  response->ioBuf = nullptr;
  response->ioBufCapacity = 0;
}

}  // namespace

// Returns the response's buffer with room for at least size bytes, growing it if needed. Growing
// drops the old contents and makes earlier pointers into it invalid, so it must not be called
// while an operation still uses the buffer. It returns null when memory runs out.
uint8_t *NfcFssrvrGetIoBuf(NfcFssrvrResponse *response, uint32_t size) {
  if (response->ioBuf != nullptr && response->ioBufCapacity >= size) {
    return response->ioBuf;
  }
  FreeResponseIoBuf(response);
  uint32_t capacity = size == 0 ? 1 : size;
  // Checked before the addition, which would otherwise wrap in 32 bits and allocate far less than
  // asked.
  if (capacity > UINT32_MAX - kIoBufHeadroom) {
    return nullptr;
  }
  uint8_t *base = static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(capacity + kIoBufHeadroom));
  if (base != nullptr) {
    response->ioBuf = base + kIoBufHeadroom;
    response->ioBufCapacity = capacity;
    NfcDebug("%s: realloc'd buf, size = %zu\n", __func__, static_cast<size_t>(capacity));
  }
  // Still null after a failed allocation, because the old buffer was released and its pointer
  // cleared first.
  return response->ioBuf;
}

void NfcFssrvrResetResponse(NfcFssrvrResponse *response) {
  ClearRequest(response);
  FreeResponseIoBuf(response);
  // The lock and the condition exist only after an open that got that far. Without them nobody can
  // be waiting, and the state is set directly.
  if (response->lock != nullptr && response->cond != nullptr) {
    MXUser_AcquireExclLock(response->lock);
    response->state = NFC_FSSRVR_RESPONSE_IDLE;
    MXUser_BroadcastCondVar(response->cond);
    MXUser_ReleaseExclLock(response->lock);
  } else {
    response->state = NFC_FSSRVR_RESPONSE_IDLE;
  }
}

// Releases what the session holds for its open file: the file first, then the response record.
// NfcFssrvrOpen also calls it when it fails halfway, so it has to cope with no file, or with a
// record that has no lock yet.
NfcErrorCode NfcFssrvrCloseSession(NfcSession *session) {
  // A server's session is closed for its peer, whoever calls.
  std::optional<NfcServingPeer> serving;
  if (session->role == NFC_ROLE_SERVER) {
    serving.emplace();
  }
  NfcFssrvrResponse *response = ResponseOf(session);
  // Operations in flight use the file, the buffer and the response, so none of these may be
  // released before the last one has completed.
  NfcFssrvrWaitForResponseState(response);
  NfcErrorCode code = NFC_SUCCESS;
  NfcFileHandle *file = FileOf(session);
  if (file != nullptr) {
    // What a close writes back (a descriptor, a change-tracking file) is done for the peer: in
    // the directories held at the open, and anything else by name meets the judge.
    std::optional<NfcDiskJudge> judge;
    if (session->permission != nullptr) {
      judge.emplace(session, NFC_ACCESS_READ, NFC_ACCESS_READ | NFC_ACCESS_WRITE);
    }
    code = NfcFileCloseBackend(file);
    // The session's second pointer to the same handle is cleared before the handle is freed, so it
    // is not left pointing at released memory.
    if (session->currentFile == file) {
      session->currentFile = nullptr;
    }
    NfcFile_DestroyHandle(file);
    free(file);
    session->fssrvr.openHandle = nullptr;
  }
  if (response != nullptr) {
    NfcFssrvrResetResponse(response);
    MXUser_DestroyCondVar(response->cond);
    MXUser_DestroyExclLock(response->lock);
    delete response;
    session->fssrvr.response = nullptr;
  }
  // The result of closing the backend, which FssrvrClose passes on to the client. The release of
  // the response record does not change it.
  return code;
}

/*
 * Server: completions and replies.
 */

void NfcFssrvrReadCB(void *context, NfcErrorCode code, uint64_t subCode) {
  NfcFssrvrIoCtx *ctx = static_cast<NfcFssrvrIoCtx *>(context);
  NfcSession *session = ctx->session;
  NfcFssrvrResponse *response = ResponseOf(session);
  // fetch_sub returns the count before the decrement, so exactly one completion of a request sees
  // 1, whatever the order and the threads they run on. That one sends the reply.
  uint32_t before = response->pendingIOs.fetch_sub(1);
  NfcDebug("%s: pendingIOs value : %u in session %p", __func__, before,
           static_cast<void *>(session));
  if (NfcIsRealError(code)) {
    NfcError("%s Received error:%d, fileError:%d", __func__, static_cast<int>(code),
             static_cast<int>(subCode));
    char text[256];
    Str_Snprintf(text, sizeof text, "NfcFssrvrRead: failed toread %d bytes @ %lld : %s",
                 static_cast<int>(ctx->length), static_cast<long long>(ctx->offset),
                 SubCodeText(session, subCode));
    RecordError(session, code, subCode, text);
  }
  if (before != 1) {
    delete ctx;
    return;
  }
  if (ctx->compressed) {
    // For a compressed batch replyLength has held the plain total since the request started. It is
    // replaced by the packed size here, so that the reply announces what is really sent.
    uint32_t total = response->replyLength;
    if (total > 0 && Nfc_GetLastErrorCode(session) == NFC_SUCCESS) {
      size_t packed = 0;
      // The plain data was gathered in a buffer of its own and is packed into the response buffer.
      // FssrvrMultiRead sized that one with compressBound, so the stream has room even when it
      // comes out larger than its input.
      if (NfcFssrvrCompress(ctx->buffer, total, response->ioBuf, response->ioBufCapacity,
                            &packed)) {
        response->replyLength = static_cast<uint32_t>(packed);
        NfcDebug("**** Uncompressed data size = %zd\t, compressed size = %zd\n",
                 static_cast<size_t>(total), packed);
      } else {
        RecordError(session, NFC_COMPRESSION_ERROR, 0, "Could not compress read data.\n");
      }
    }
    // The contexts of a batch share this one buffer, so the last completion frees it and the
    // earlier ones leave it alone.
    NfcFssrvrFreeIoBuf(ctx->buffer, ctx->bufferSize);
  }
  delete ctx;
  Respond(session);
}

void NfcFssrvrWriteCB(void *context, NfcErrorCode code, uint64_t subCode) {
  NfcFssrvrIoCtx *ctx = static_cast<NfcFssrvrIoCtx *>(context);
  NfcSession *session = ctx->session;
  NfcFssrvrResponse *response = ResponseOf(session);
  uint32_t before = response->pendingIOs.fetch_sub(1);
  NfcDebug("%s: pendingIOs value : %u for session %p", __func__, before,
           static_cast<void *>(session));
  if (NfcIsRealError(code)) {
    NfcError("%s Received error:%d, fileError:%d", __func__, static_cast<int>(code),
             static_cast<int>(subCode));
    char text[256];
    Str_Snprintf(text, sizeof text, "%s: failed to write %d bytes @ %lld : %s", "NfcFssrvrWriteCB",
                 static_cast<int>(ctx->length), static_cast<long long>(ctx->offset),
                 SubCodeText(session, subCode));
    RecordError(session, code, subCode, text);
  }
  // Each context of a write has its own inflated copy or none, so it is freed on each completion,
  // unlike the shared buffer of a compressed read.
  NfcFssrvrFreeIoBuf(ctx->buffer, ctx->bufferSize);
  delete ctx;
  if (before == 1) {
    Respond(session);
  }
}

// Sends the answer to the finished read or write and makes the session ready for the next request.
// It runs on the completing thread or from the server loop, depending on how Respond handed it
// over.
NfcErrorCode NfcFssrvrSendResponse(NfcSession *session) {
  const char *who = "NfcFssrvrSendResponse";
  NfcServingPeer serving;
  NfcFssrvrResponse *response = ResponseOf(session);
  NfcErrorCode code;
  uint64_t subCode;
  NfcGetLastError(session, &code, &subCode);
  NfcErrorCode result = NFC_SUCCESS;
  // An error recorded by any of the request's operations replaces the whole reply. A batch thus
  // succeeds or fails as one, and no data goes out after a failure.
  if (NfcIsRealError(code)) {
    NfcError("%s: Found an error in the nfc session %d", who, static_cast<int>(code));
    result = SendRecordedError(session, code, subCode);
  } else {
    const char *how = response->write ? "Pwrite" : "Pread";
    NfcMessage message;
    if (response->multi) {
      NfcDebug("%s: Sending fssrvr %s multiIO message for session %p", who, how,
               static_cast<void *>(session));
      NfcInitMessage(&message, NFC_FSSRVR_MULTI_IO);
      if (response->write) {
        // Set for a batched write alone. The reply to a batched read leaves this field as
        // NfcInitMessage made it, and the client looks at the length.
        NfcMessagePutU64(&message, 8, response->offset);
      }
    } else {
      NfcDebug("%s: Sending fssrvr %s IO message for session %p", who, how,
               static_cast<void *>(session));
      NfcInitMessage(&message, NFC_FSSRVR_IO);
      NfcMessagePutU64(&message, 8, response->offset);
    }
    message.bytes[4] = response->write ? 1 : 0;
    NfcMessagePutU32(&message, 16, response->replyLength);
    if (!response->write && response->replyLength > 0) {
      // The block is copied into the headroom directly before the data, so the two are contiguous
      // and one send carries both.
      uint8_t *head = response->ioBuf - NFC_MESSAGE_SIZE;
      memcpy(head, message.bytes, NFC_MESSAGE_SIZE);
      result = NfcNet_Send(session, head, NFC_MESSAGE_SIZE + response->replyLength);
      if (result != NFC_SUCCESS) {
        NfcError("%s: Failed to send reply body.\n", who);
      }
    } else {
      result = NfcSendMessage(session, &message);
      if (result != NFC_SUCCESS) {
        NfcError("%s: Failed to send reply message", who);
      }
    }
  }
  // The reply was built from these fields, so they are cleared after it has been sent.
  ClearRequest(response);
  NfcFssrvrTransitionResponseState(response, NFC_FSSRVR_RESPONSE_IDLE, nullptr, nullptr);
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  ClearLastError(session);
  return result;
}

/*
 * Server: opening.
 */

namespace {

/* The geometry a disk without geometry entries gets from its capacity, as a new disk would. */
void GeometryFromCapacity(bool ide, uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                          uint32_t *sectors) {
  struct Rule {
    uint64_t below;
    uint32_t heads;
    uint32_t sectors;
  };
  // The first rule whose limit lies above the capacity applies. A SCSI disk of 1048576 sectors
  // falls under 2097152 and gets 64 heads and 32 sectors, so 1048576 / 2048 = 512 cylinders. A
  // head count of 0 marks disks too small for a fixed one.
  static constexpr Rule kIde[] = {{1008, 0, 63}, {16515072, 16, 63}, {UINT64_MAX, 16, 63}};
  static constexpr Rule kScsi[] = {
      {2048, 0, 32}, {2097152, 64, 32}, {4194304, 128, 32}, {UINT64_MAX, 255, 63}};
  uint32_t perTrack = ide ? 63 : 32;
  // Less than one full track: the disk becomes a single track of just its own length. The rules
  // below would otherwise compute 0 heads.
  if (capacity < perTrack) {
    *cylinders = 1;
    *heads = 1;
    *sectors = static_cast<uint32_t>(capacity);
    return;
  }
  const Rule *rules = ide ? kIde : kScsi;
  size_t count = ide ? std::size(kIde) : std::size(kScsi);
  for (size_t i = 0; i < count; i++) {
    if (capacity < rules[i].below) {
      *sectors = rules[i].sectors;
      // One cylinder with as many heads as there are full tracks. An IDE disk of 500 sectors gets
      // 500 / 63 = 7 heads; the sectors left over are not covered by the geometry.
      if (rules[i].heads == 0) {
        *cylinders = 1;
        *heads = static_cast<uint32_t>(capacity / rules[i].sectors);
      } else {
        *heads = rules[i].heads;
        // The product of heads and sectors is formed in 64 bits and the division rounds down. A
        // SCSI disk of 8388608 sectors gives 8388608 / (255 * 63) = 522 cylinders.
        uint64_t cyl = capacity / (static_cast<uint64_t>(rules[i].heads) * rules[i].sectors);
        // For IDE the limit begins to bite at 16515072 sectors, where the division by 16 * 63
        // gives 16384. Larger disks report 16383 cylinders whatever their size.
        uint64_t most = ide ? 16383 : INT32_MAX;
        *cylinders = static_cast<uint32_t>(cyl < most ? cyl : most);
      }
      return;
    }
  }
}

/* One geometry entry: 1 found, 0 absent, -1 a disk-library failure in *error. */
int ReadGeometryValue(DiskHandle *disk, const char *key, uint32_t *value, DivuVovError *error) {
  char *text = nullptr;
  *error = Nfc_DivuVov_DBGet(disk, key, &text);
  if (!DivuVov_IsSuccess(*error)) {
    return -1;
  }
  if (text == nullptr) {
    return 0;
  }
  char *end = nullptr;
  unsigned long parsed = strtoul(text, &end, 10);
  // The entry counts if it is a number from start to end and fits 32 bits. Text after the digits
  // makes it unusable.
  bool ok = end != text && *end == '\0' && parsed <= UINT32_MAX;
  free(text);
  *value = static_cast<uint32_t>(parsed);
  // An unusable entry is reported like a missing one, which leads DiskGeometry to compute the
  // geometry instead of failing the open.
  return ok ? 1 : 0;
}

/* Fills the geometry of an open disk; false (and the reply sent) on a disk-library failure. */
bool DiskGeometry(NfcSession *session, const char *path, DiskHandle *disk, uint64_t size,
                  NfcMessage *reply) {
  static constexpr const char *kKeys[] = {"geometry.cylinders", "geometry.heads",
                                          "geometry.sectors"};
  static constexpr const char *kFailures[] = {"Failed to get cylinders\n", "Failed to get heads\n",
                                              "Failed to get sectors\n"};
  // Holds cylinders, heads and sectors in the order of kKeys, which is also their order in the
  // reply.
  uint32_t values[3] = {};
  bool complete = true;
  for (int i = 0; i < 3; i++) {
    DivuVovError error;
    int found = ReadGeometryValue(disk, kKeys[i], &values[i], &error);
    if (found < 0) {
      NfcError("%s", kFailures[i]);
      NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_DISK, error,
                             "NfcFssrvrOpen: Failed to get geometry for disk '%s': %s", path,
                             Nfc_DivuVov_Err2String(error));
      return false;
    }
    complete = complete && found == 1;
  }
  // One missing value makes all three be computed afresh, so stored and computed numbers are not
  // mixed in one geometry.
  if (!complete) {
    char *adapter = nullptr;
    Nfc_DivuVov_DBGet(disk, "adapterType", &adapter);
    // A disk without an adapter entry, or with any text other than "ide", is given the SCSI rules.
    bool ide = adapter != nullptr && strcmp(adapter, "ide") == 0;
    free(adapter);
    GeometryFromCapacity(ide, size / kSector, &values[0], &values[1], &values[2]);
  }
  NfcMessagePutU32(reply, 12, kSector);
  NfcMessagePutU32(reply, 16, values[0]);
  NfcMessagePutU32(reply, 20, values[1]);
  NfcMessagePutU32(reply, 24, values[2]);
  return true;
}

NfcFssrvrResponse *NewResponse(NfcSession *session) {
  // An earlier open on the session may have left its record, which is then used again with its
  // buffer. Otherwise the new one starts with its fields zeroed, so lock and cond are null until
  // the open succeeds.
  if (session->fssrvr.response == nullptr) {
    session->fssrvr.response = new NfcFssrvrResponse{};
  }
  NfcFssrvrResponse *response = session->fssrvr.response;
  ClearRequest(response);
  response->requestTimeoutMs = 0;
  return response;
}

}  // namespace

// Turns the access bits a peer asked for into those the server will use. *changes, if wanted,
// tells whether the open could alter anything: writing, appending or deleting, or an action other
// than a plain open, since such an action may create or empty the file even with read access.
uint32_t NfcFssrvrPeerFileAccess(uint32_t access, uint32_t action, bool *changes) {
  if (changes != nullptr) {
    *changes =
        (access & (FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP | FILEIO_OPEN_APPEND)) != 0 ||
        action != FILEIO_OPEN;
  }
  // The server's own privileges are never lent to a peer.
  return access & ~(FILEIO_OPEN_PRIVILEGED | FILEIO_OPEN_PRIVILEGED_IOCTL);
}

// Serves an open request: receive the path, have it judged, open what was judged, create the lock
// and the condition, and reply with size and geometry. Failures after the file is open go through
// NfcFssrvrCloseSession, which undoes whatever exists by then.
NfcErrorCode NfcFssrvrOpen(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrOpen";
  NfcServingPeer serving;
  uint32_t pathLength = NfcMessageGetU32(message, 4);
  uint32_t accessOrFlags = NfcMessageGetU32(message, 8);
  uint32_t action = NfcMessageGetU32(message, 12);
  bool isFile = NfcMessageGetU32(message, 16) == 1;
  uint32_t requestTimeout = NfcMessageGetU32(message, 20);
  uint32_t writeTimeout = NfcMessageGetU32(message, 24);

  NfcFssrvrResponse *response = NewResponse(session);
  ClearLastError(session);
  // Checked before any memory is taken for the path. After this refusal the path bytes are still
  // unread in the stream.
  if (pathLength == 0 || pathLength > kMaxPathLength) {
    NfcError("%s: recv failed to get file url\n", who);
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                           "Path length %u is not valid", pathLength);
    NfcFssrvrCloseSession(session);
    return NFC_INVALID_REQUEST;
  }
  uint8_t *buffer = NfcFssrvrGetIoBuf(response, pathLength);
  if (buffer == nullptr) {
    NfcFssrvrCloseSession(session);
    return NFC_NO_MEMORY;
  }
  NfcErrorCode code = NfcNet_Recv(session, buffer, pathLength);
  if (code != NFC_SUCCESS) {
    NfcError("%s: recv failed to get file url\n", who);
    NfcFssrvrCloseSession(session);
    return code;
  }
  // The peer's last byte is replaced by a NUL, so the string ends inside the buffer whatever was
  // sent. The path is then copied out, because the buffer is used again by later requests.
  buffer[pathLength - 1] = '\0';
  std::string path(reinterpret_cast<const char *>(buffer));

  // Tested after the path has been taken off the stream.
  if (session->state != NFC_IDLE || session->fssrvr.openHandle != nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s",
                           "Cannot use fssrvr in session with transfer in progress");
    // When a file is open its session is left standing; the clean-up is for a session that has
    // nothing but the fresh response record.
    if (session->fssrvr.openHandle == nullptr) {
      NfcFssrvrCloseSession(session);
    }
    return NFC_INVALID_REQUEST;
  }

  NfcFileHandle *file = static_cast<NfcFileHandle *>(Util_SafeCalloc(1, sizeof(NfcFileHandle)));
  uint32_t type;
  if (isFile) {
    NfcFileRawAccess *record =
        static_cast<NfcFileRawAccess *>(Util_SafeCalloc(1, sizeof(NfcFileRawAccess)));
    record->access = NfcFssrvrPeerFileAccess(accessOrFlags, action, nullptr);
    record->action = action;
    file->options.access = record;
    // source means that the file is only read. For a file the write bit decides, for a disk the
    // absence of the read-only flag.
    file->options.source = (accessOrFlags & FILEIO_OPEN_ACCESS_WRITE) == 0;
    type = NFC_FILE_RAW;
  } else {
    uint32_t *flags = static_cast<uint32_t *>(Util_SafeCalloc(1, sizeof(uint32_t)));
    *flags = accessOrFlags;
    file->options.access = flags;
    file->options.source = (accessOrFlags & OPEN_RDONLY) != 0;
    type = NFC_FILE_DISK;
  }
  response->requestTimeoutMs = requestTimeout;
  // The network layer may have no options to set, so the operation and its handle are looked at
  // before the client's write timeout is applied.
  if (writeTimeout != 0 && session->netOps != nullptr && session->netOps->setOption != nullptr &&
      session->netHandle != nullptr) {
    session->netOps->setOption(session->netHandle, writeTimeout);
  }

  // A server without a permission check opens nothing a peer names. An open that can change or
  // create the file needs writing, whatever access bits it names; every file of a disk is judged
  // as the disk is.
  char *local = NfcFileLocalizePath(path.c_str());
  bool changes = !file->options.source;
  // For a file, source alone is not enough: an open with read access can still create or delete.
  // The answer from the access bits and the action replaces the first guess.
  if (isFile) {
    NfcFssrvrPeerFileAccess(accessOrFlags, action, &changes);
  }
  uint32_t permission = changes ? 3 : 1;
  // The folders the judgement reaches (the file's, a disk's files' wherever they lie) are held
  // until the open: it acts there, never on the judged text resolved again. Only an open that
  // changes leads to work that may outlive its session (a put's swap-in): a read open's yes
  // answers are never consulted, so they are not noted.
  std::optional<NfcHeldFolders> folders;
  folders.emplace(changes ? NfcAllowances::Noted : NfcAllowances::Unneeded);
  std::string judged;
  // The judge also yields the resolved path, and that path is opened below instead of the peer's
  // text. A disk must pass a second check because it may consist of several files.
  if (!NfcServerJudge(session, path.c_str(), permission, true, &judged) ||
      (!isFile && !NfcServerAllowsDisk(session, judged.c_str(), permission, NFC_ACCESS_READ))) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_PERMISSION,
                           "NfcFssrvrOpen: permission check failed for file %s, access = %d",
                           path.c_str(), static_cast<int>(permission));
    free(local);
    NfcFile_DestroyHandle(file);
    free(file);
    NfcFssrvrCloseSession(session);
    return NFC_NO_PERMISSION;
  }
  if (isFile) {
    NfcDebug(
        "NfcFssrvrOpen: opening file, url: '%s', local path: '%s', access: '%d', action: '%d', "
        "requestTimeout: '%d', writeTimeout: '%d'\n",
        path.c_str(), local, static_cast<int>(accessOrFlags), static_cast<int>(action),
        static_cast<int>(requestTimeout), static_cast<int>(writeTimeout));
  } else {
    NfcDebug(
        "NfcFssrvrOpen: opening disk, url: '%s', local path: '%s', flags: '%d' requestTimeout: "
        "%d, writeTimeout: %d\n",
        path.c_str(), local, static_cast<int>(accessOrFlags), static_cast<int>(requestTimeout),
        static_cast<int>(writeTimeout));
  }
  // The local form of the path was wanted for the log lines; the open uses the judged path.
  free(local);

  // What is opened is what was judged: its resolved path, the last name not followed.
  if (nfcServerBeforeOpenHook != nullptr) {
    nfcServerBeforeOpenHook(judged.c_str());
  }
  if (isFile) {
    static_cast<NfcFileRawAccess *>(file->options.access)->access |= FILEIO_OPEN_ACCESS_NOFOLLOW;
    {
      // Under the judge the name is taken in the directory the kernel resolved beneath the held
      // root, so a directory swapped for a link since leads nowhere: nothing outside is created,
      // emptied or removed, and nothing needs confirming once open.
      NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_READ | NFC_ACCESS_WRITE);
      code = NfcFileOpenLocal(session, judged.c_str(), 0, type, file);
    }
  } else {
    NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_READ | NFC_ACCESS_WRITE);
    code = NfcFileOpenLocal(session, judged.c_str(), 0, type, file);
  }
  // What is open is reached through its descriptors from now on: no folder is held past the open.
  folders.reset();
  if (code != NFC_SUCCESS) {
    // The error belongs to the layer that failed, so file and disk use different families. The
    // sub-code and text come from the handle and are sent before it is destroyed.
    NfcSendErrorMessageFmt(session, isFile ? NFC_ERROR_FAMILY_FILEIO : NFC_ERROR_FAMILY_DISK,
                           static_cast<uint32_t>(file->subCode),
                           "NfcFssrvrOpen: Failed to open '%s': %s", path.c_str(), file->errorText);
    NfcFile_DestroyHandle(file);
    free(file);
    NfcFssrvrCloseSession(session);
    return code;
  }
  // From here on the session owns the handle. The failures above had to destroy it themselves,
  // while those below leave it to NfcFssrvrCloseSession.
  session->fssrvr.openHandle = file;
  session->fssrvr.openKind = isFile ? NFC_FSSRVR_OPEN_KIND_FILE : NFC_FSSRVR_OPEN_KIND_DISK;
  session->currentFile = file;
  session->currentFileKind = type;

  // Created after the file is open and before the session turns ready, so the first read or write
  // finds them in place.
  response->lock = MXUser_CreateExclLock("nfcFssrvrResponseStateLock", kResponseLockRank);
  if (response->lock == nullptr) {
    NfcError("%s : Initializing the session state lock failed", who);
    NfcFssrvrCloseSession(session);
    return NFC_MUTEX_ERROR;
  }
  response->cond = MXUser_CreateCondVarExclLock(response->lock);
  if (response->cond == nullptr) {
    NfcError("%s : Initializing the session condvar failed", who);
    NfcFssrvrCloseSession(session);
    return NFC_MUTEX_ERROR;
  }
  response->state = NFC_FSSRVR_RESPONSE_IDLE;

  NfcMessage reply;
  NfcInitMessage(&reply, NFC_FSSRVR_OPEN_REPLY);
  uint64_t size = file->options.size;
  NfcMessagePutU64(&reply, 4, size);
  // A failure in here has already sent its own error reply, so the session is closed without
  // sending another. For a plain file the geometry fields are not filled in.
  if (!isFile && !DiskGeometry(session, path.c_str(), DiskOf(session), size, &reply)) {
    NfcFssrvrCloseSession(session);
    return NFC_DIVUVOV_ERROR;
  }
  NfcDebug("len =  %lld, cly = %d, head = %d, sectors = %d\n", static_cast<long long>(size),
           static_cast<int>(NfcMessageGetU32(&reply, 16)),
           static_cast<int>(NfcMessageGetU32(&reply, 20)),
           static_cast<int>(NfcMessageGetU32(&reply, 24)));
  code = NfcSendMessage(session, &reply);
  if (code != NFC_SUCCESS) {
    NfcFssrvrCloseSession(session);
    return code;
  }
  NfcDebug("%s: opened in ctx=%p hdl=%p\n", who, static_cast<void *>(session),
           static_cast<void *>(file));
  // Without Nagle's algorithm small replies leave at once instead of waiting for more data, which
  // matters for a protocol of single questions and answers.
  Nfc_TurnOffNagle(session);
  WidenSocketBuffers(session);
  // Set last, after the reply is out: from now on the requests that move the session out of its
  // ready state are accepted.
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  return NFC_SUCCESS;
}

/*
 * Server: requests.
 */

namespace {

/* Moves the session from ready to state and the response to scheduling for a read or write
 * of pending operations. */
bool StartRequest(NfcSession *session, uint32_t state, uint32_t pending, bool write, bool multi,
                  uint64_t offset, uint32_t replyLength) {
  // Two gates stand before a request: the session must be allowed to leave its present state, and
  // the response must be idle. If the second refuses, the first is taken back, so a refused
  // request leaves both as they were.
  if (!NfcChangeState(&session->state, state)) {
    return false;
  }
  NfcFssrvrResponse *response = ResponseOf(session);
  if (!NfcFssrvrTransitionResponseState(response, NFC_FSSRVR_RESPONSE_SCHEDULING, nullptr,
                                        nullptr)) {
    NfcForceState(&session->state, NFC_FSSRVR_READY);
    return false;
  }
  // Filled in before the caller starts the first operation. Its completion may run at once or on
  // another thread, and it counts pendingIOs down and builds the reply from the other fields.
  response->pendingIOs.store(pending);
  response->write = write;
  response->multi = multi;
  response->offset = offset;
  response->replyLength = replyLength;
  return true;
}

// Starts one read into the response buffer and returns NFC_ASYNC. The data is sent later by the
// completion, so nothing here may rely on the read being finished.
NfcErrorCode FssrvrRead(NfcSession *session, const NfcMessage *message) {
  uint64_t offset = NfcMessageGetU64(message, 8);
  uint32_t length = NfcMessageGetU32(message, 16);
  NfcFssrvrResponse *response = ResponseOf(session);
  uint8_t *buffer = NfcFssrvrGetIoBuf(response, length);
  if (buffer == nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s",
                           "Failed to allocate the required memory");
    return NFC_NO_MEMORY;
  }
  if (!StartRequest(session, NFC_FSSRVR_SENDING, 1, false, false, offset, length)) {
    return RefuseTransition(session);
  }
  NfcDebug("%s: reading %d bytes from %lld\n", "NfcFssrvrRead", static_cast<int>(length),
           static_cast<long long>(offset));
  NfcFileHandle *file = FileOf(session);
  // The context holds no buffer, since the data goes straight into the response's own.
  // NfcFssrvrReadCB deletes the context, so it must not be touched after the call below.
  NfcFssrvrIoCtx *ctx = new NfcFssrvrIoCtx{nullptr, 0, session, offset, length, false};
  file->ops->pread(file->backend, buffer, length, offset, NfcFssrvrReadCB, ctx);
  return NFC_ASYNC;
}

/* The data that follows a write request, in the I/O buffer; the client hears of a failure. */
NfcErrorCode ReceiveWriteData(NfcSession *session, uint32_t length, uint8_t **buffer,
                              const char *failure) {
  *buffer = NfcFssrvrGetIoBuf(ResponseOf(session), length);
  if (*buffer == nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s",
                           "Failed to allocate the required memory");
    return NFC_NO_MEMORY;
  }
  // A write of no bytes has no data to wait for. The buffer is still requested, so the caller gets
  // a valid pointer.
  NfcErrorCode code = length > 0 ? NfcNet_Recv(session, *buffer, length) : NFC_SUCCESS;
  if (code != NFC_SUCCESS) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, code, "%s", failure);
  }
  return code;
}

NfcErrorCode FssrvrWrite(NfcSession *session, const NfcMessage *message) {
  uint64_t offset = NfcMessageGetU64(message, 8);
  uint32_t length = NfcMessageGetU32(message, 16);
  NfcDebug("%s: writing %d sectors @ %lld\n", "NfcFssrvrWrite", static_cast<int>(length),
           static_cast<long long>(offset));
  // The data is received before the state is changed. A refusal by StartRequest then comes when
  // the request has been read whole, and the next message starts where it should.
  uint8_t *buffer = nullptr;
  NfcErrorCode code =
      ReceiveWriteData(session, length, &buffer, "Failed to read data in write message");
  if (code != NFC_SUCCESS) {
    return code;
  }
  // Offset and length are kept for the reply, which repeats them; the client compares both with
  // what it asked for.
  if (!StartRequest(session, NFC_FSSRVR_RECEIVING, 1, true, false, offset, length)) {
    return RefuseTransition(session);
  }
  NfcFileHandle *file = FileOf(session);
  NfcFssrvrIoCtx *ctx = new NfcFssrvrIoCtx{nullptr, 0, session, offset, length, false};
  file->ops->pwrite(file->backend, buffer, length, offset, NfcFssrvrWriteCB, ctx);
  return NFC_ASYNC;
}

/* A refused batch whose body was read whole: the client hears why and the session goes on. */
NfcErrorCode RefuseBatch(NfcSession *session, const char *what) {
  NfcError("%s: %s\n", "NfcFssrvrProcessMultiIO", what);
  NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s", what);
  return NFC_SUCCESS;
}

// Serves a batch of reads with one reply. The records are checked as a whole, then one read is
// started for each, and the last completion sends the data of them all.
NfcErrorCode FssrvrMultiRead(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrProcessMultiRead";
  uint32_t total = NfcMessageGetU32(message, 8);
  uint32_t bodyLength = NfcMessageGetU32(message, 16);
  if (bodyLength <= 3) {
    NfcError("%s:Malformed multi-read message.\n", who);
    return NFC_NOT_SUPPORTED;
  }
  // The records get a buffer of their own because the response buffer is about to become the
  // target of the reads and may be moved when it grows.
  uint8_t *body = static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(bodyLength));
  if (body == nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s", "Out of memory.");
    return NFC_NO_MEMORY;
  }
  NfcErrorCode code = NfcNet_Recv(session, body, bodyLength);
  if (code != NFC_SUCCESS) {
    NfcFssrvrFreeIoBuf(body, bodyLength);
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, code, "%s",
                           "Failed to read multiread message.");
    return code;
  }
  // Every read lands inside the buffer sized by the total: the records must add up to it.
  uint32_t count = (bodyLength - 1) / kReadRecord;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; i++) {
    sum += GetU32(body + 1 + kReadRecord * static_cast<size_t>(i) + 8);
  }
  const char *refusal = nullptr;
  // After the flag byte the body must divide into records of 12 bytes. The shortest valid body is
  // therefore 13 bytes, which also means that count is at least 1 beyond this test.
  if ((bodyLength - 1) % kReadRecord != 0) {
    refusal = "Malformed multi-read request.";
  } else if (total > NFC_FSSRVR_MAX_MULTI_IO || sum > NFC_FSSRVR_MAX_MULTI_IO) {
    refusal = "Multi-read request exceeds the maximum size.";
  } else if (sum != total) {
    // A total larger than the sum would send bytes that no read has filled, and a smaller one
    // would let the reads run past the buffer.
    refusal = "Multi-read lengths disagree with the request's total.";
  }
  if (refusal != nullptr) {
    NfcFssrvrFreeIoBuf(body, bodyLength);
    return RefuseBatch(session, refusal);
  }
  bool compressed = body[0] == 1;
  NfcFssrvrResponse *response = ResponseOf(session);
  // A compressed reply may come out larger than the data it holds.
  uint32_t capacity = compressed ? static_cast<uint32_t>(compressBound(total)) : total;
  uint8_t *target = NfcFssrvrGetIoBuf(response, capacity);
  uint8_t *raw = nullptr;
  // Compression cannot work in place, so the reads go to a second buffer that the last completion
  // packs into the first. This one needs the plain total only.
  if (target != nullptr && compressed) {
    raw = static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(total));
  }
  if (target == nullptr || (compressed && raw == nullptr)) {
    NfcFssrvrFreeIoBuf(body, bodyLength);
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s", "Out of memory.");
    return NFC_NO_MEMORY;
  }
  // The count must be complete before the first read starts. Counted one by one, an early
  // completion could bring it to zero and reply while others were still to be started.
  if (!StartRequest(session, NFC_FSSRVR_SENDING, count, false, true, NfcMessageGetU64(message, 8),
                    total)) {
    NfcFssrvrFreeIoBuf(raw, total);
    NfcFssrvrFreeIoBuf(body, bodyLength);
    return RefuseTransition(session);
  }
  NfcFileHandle *file = FileOf(session);
  // The pieces are put one after another in the order of the records: reads of 4096 and 512 bytes
  // land at 0 and 4096. The client takes the result apart by the same rule.
  uint8_t *at = compressed ? raw : target;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *record = body + 1 + kReadRecord * static_cast<size_t>(i);
    uint64_t offset = GetU64(record);
    uint32_t length = GetU32(record + 8);
    // Each context of a compressed batch carries the shared buffer, because any of them may be the
    // last to finish and has to pack and free it.
    NfcFssrvrIoCtx *ctx =
        new NfcFssrvrIoCtx{raw, compressed ? total : 0, session, offset, length, compressed};
    file->ops->pread(file->backend, at, length, offset, NfcFssrvrReadCB, ctx);
    at += length;
  }
  // The records have been decoded into the arguments of the reads, so their buffer is no longer
  // needed even if the reads still run.
  NfcFssrvrFreeIoBuf(body, bodyLength);
  return NFC_ASYNC;
}

// Serves a batch of writes. One pass over the body checks it and counts the records, and a second
// pass starts the writes, so a malformed batch is refused before it has changed anything in the
// file.
NfcErrorCode FssrvrMultiWrite(NfcSession *session, const NfcMessage *message) {
  uint32_t bodyLength = NfcMessageGetU32(message, 16);
  NfcFssrvrResponse *response = ResponseOf(session);
  uint8_t *body = nullptr;
  NfcErrorCode code =
      ReceiveWriteData(session, bodyLength, &body, "Failed to read data in multi-write message");
  if (code != NFC_SUCCESS) {
    return code;
  }
  if (bodyLength == 0) {
    return RefuseBatch(session, "Malformed multi-write request.");
  }
  bool compressed = body[0] == 1;
  // Every record and its data must lie inside the body before any of it is written.
  uint32_t count = 0;
  uint64_t sum = 0;
  // One plain record of 512 bytes makes a body of 529: at starts at 1 behind the flag, 528 bytes
  // remain, the record takes 16 and its data the other 512, and at ends on 529. at is 64 bits
  // wide, so the lengths from the peer cannot wrap it.
  for (uint64_t at = 1; at < bodyLength; count++) {
    if (bodyLength - at < kWriteRecord) {
      return RefuseBatch(session, "Malformed multi-write request.");
    }
    uint32_t length = GetU32(body + at + 8);
    uint32_t packed = GetU32(body + at + 12);
    // The bytes that follow the record. The packed length counts when the batch is flagged as
    // compressed and the field is not 0; otherwise the data is plain and as long as the write
    // itself.
    uint64_t stored = compressed && packed != 0 ? packed : length;
    // The test above has shown that a whole record remains, so this subtraction cannot go below
    // zero.
    if (stored > bodyLength - at - kWriteRecord) {
      return RefuseBatch(session, "Malformed multi-write request.");
    }
    sum += length;
    at += kWriteRecord + stored;
  }
  // A body of the flag byte alone has no records. With a pending count of 0 no completion would
  // ever arrive to send a reply, so it is refused here.
  if (count == 0) {
    return RefuseBatch(session, "Malformed multi-write request.");
  }
  if (sum > NFC_FSSRVR_MAX_MULTI_IO) {
    return RefuseBatch(session, "Multi-write request exceeds the maximum size.");
  }
  if (!StartRequest(session, NFC_FSSRVR_RECEIVING, count, true, true, NfcMessageGetU64(message, 8),
                    response->ioBufCapacity)) {
    return RefuseTransition(session);
  }
  NfcFileHandle *file = FileOf(session);
  uint64_t at = 1;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t offset = GetU64(body + at);
    uint32_t length = GetU32(body + at + 8);
    uint32_t packed = GetU32(body + at + 12);
    // The same choice as in the checking pass. The two must agree, or the second pass would step
    // to other positions than those checked.
    bool inflate = compressed && packed != 0;
    const uint8_t *data = body + at + kWriteRecord;
    at += kWriteRecord + (inflate ? packed : length);
    NfcFssrvrIoCtx *ctx = new NfcFssrvrIoCtx{nullptr, 0, session, offset, length, inflate};
    // Plain data is written straight from the response buffer, where it stays until the request is
    // over. The context has nothing to free.
    if (!inflate) {
      file->ops->pwrite(file->backend, data, length, offset, NfcFssrvrWriteCB, ctx);
      continue;
    }
    ctx->buffer = static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(length));
    // A record that fails before its write starts is completed by calling the callback directly.
    // It was counted as pending, and without this the count would not reach zero and the client
    // would wait for a reply in vain.
    if (ctx->buffer == nullptr) {
      NfcFssrvrWriteCB(ctx, NFC_NO_MEMORY, 0);
      continue;
    }
    ctx->bufferSize = length;
    // The buffer is already in the context, so the callback frees it. The other records of the
    // batch are still written; the recorded error turns the reply into a failure.
    if (!NfcFssrvrDecompress(data, packed, ctx->buffer, length)) {
      NfcFssrvrWriteCB(ctx, NFC_COMPRESSION_ERROR, 0);
      continue;
    }
    NfcDebug("uncompressedSize = %zd , io.length = %u", static_cast<size_t>(length), length);
    // The inflated copy belongs to this context and is freed by its own completion, independently
    // of the other writes.
    file->ops->pwrite(file->backend, ctx->buffer, length, offset, NfcFssrvrWriteCB, ctx);
  }
  return NFC_ASYNC;
}

/* Receives the data of a metadata request into the I/O buffer, its last byte forced to NUL.
 * False when the request ends here with *code: a request without data gets the error reply
 * emptyText and the session goes on. */
bool ReceiveDDBData(NfcSession *session, uint32_t length, char **data, const char *who,
                    const char *failure, const char *emptyText, NfcErrorCode *code) {
  if (length == 0) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s", emptyText);
    *code = NFC_SUCCESS;
    return false;
  }
  uint8_t *buffer = NfcFssrvrGetIoBuf(ResponseOf(session), length);
  if (buffer == nullptr) {
    *code = NFC_NO_MEMORY;
    return false;
  }
  *code = NfcNet_Recv(session, buffer, length);
  if (*code != NFC_SUCCESS) {
    NfcError(failure, who, Nfc_ErrCodeName(*code));
    return false;
  }
  // The text is ended inside the buffer before any string function sees it. The returned pointer
  // leads into the response buffer and holds until that is next requested.
  buffer[length - 1] = '\0';
  *data = reinterpret_cast<char *>(buffer);
  return true;
}

// Sends a reply block that announces length bytes and then those bytes. With length 0 the block is
// the whole answer, which is how a set, a remove and a get without a result reply.
NfcErrorCode DDBReply(NfcSession *session, uint32_t type, const void *data, uint32_t length,
                      const char *who) {
  NfcMessage reply;
  NfcInitMessage(&reply, type);
  NfcMessagePutU32(&reply, 4, length);
  NfcErrorCode code = NfcSendMessage(session, &reply);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send reply header, error = %s\n", who, Nfc_ErrCodeName(code));
    return code;
  }
  if (length > 0) {
    code = NfcNet_Send(session, data, length);
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to send key, error = %s\n", who, Nfc_ErrCodeName(code));
    }
  }
  return code;
}

NfcErrorCode FssrvrDDBGet(NfcSession *session, uint32_t length) {
  const char *who = "NfcFssrvrDDBGet";
  char *key = nullptr;
  NfcErrorCode code;
  if (!ReceiveDDBData(session, length, &key, who, "%s: recv failed to get keyname, error = %s\n",
                      "Received DDBGet request with empty key!", &code)) {
    return code;
  }
  NfcDebug("%s: received request, key = %s\n", who, key);
  char *value = nullptr;
  DivuVovError error = Nfc_DivuVov_DBGet(DiskOf(session), key, &value);
  if (!DivuVov_IsSuccess(error)) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_DISK, error,
                           "Failed to get DDB value '%s': %s\n", key,
                           Nfc_DivuVov_Err2String(error));
    // The client has been told and the request was read whole, so a failed lookup does not end the
    // session.
    return NFC_SUCCESS;
  }
  if (value != nullptr) {
    NfcDebug("%s: found key = %s, value = %s\n", who, key, value);
  } else {
    NfcDebug("%s: ddb does not contain key = %s\n", who, key);
  }
  // The length counts the NUL, so an empty value is sent as 1 and a missing one as 0, and the
  // client can tell them apart.
  size_t valueLength = value != nullptr ? strlen(value) + 1 : 0;
  code = DDBReply(session, NFC_FSSRVR_DDB_GET, value, static_cast<uint32_t>(valueLength), who);
  free(value);
  return code;
}

NfcErrorCode FssrvrDDBSet(NfcSession *session, uint32_t length) {
  const char *who = "NfcFssrvrDDBSet";
  char *data = nullptr;
  NfcErrorCode code;
  if (!ReceiveDDBData(session, length, &data, who, "%s: recv failed to get key/value, error = %s\n",
                      "Received DDBSet request with empty key/value!", &code)) {
    return code;
  }
  // The data is the key, a NUL and the value. strlen ends at the latest on the NUL that
  // ReceiveDDBData forced onto the last byte.
  size_t keyLength = strlen(data);
  if (keyLength == 0) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s",
                           "Received DDBSet request with zero-length key!");
    return NFC_SUCCESS;
  }
  // With key "a" alone the length is 2 and 1 + 1 >= 2 refuses it. With value "b" as well the
  // length is 4, and the value starts at byte 2.
  if (keyLength + 1 >= length) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST, "%s",
                           "Received DDBSet request with no value!");
    return NFC_SUCCESS;
  }
  const char *key = data;
  const char *value = data + keyLength + 1;
  NfcDebug("%s: received request, key = %s, value = %s\n", who, key, value);
  DivuVovError error = Nfc_DivuVov_DBSet(DiskOf(session), key, value);
  if (!DivuVov_IsSuccess(error)) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_DISK, error,
                           "Failed to set DDB value %s to %s: %s\n", key, value,
                           Nfc_DivuVov_Err2String(error));
    // Unlike a failed get, a failed change returns its error after the error reply.
    return Nfc_DivuVovErrToNfcErr(error);
  }
  NfcDebug("%s: successfully set %s = %s\n", who, key, value);
  return DDBReply(session, NFC_FSSRVR_DDB_SET, nullptr, 0, who);
}

NfcErrorCode FssrvrDDBRemove(NfcSession *session, uint32_t length) {
  const char *who = "NfcFssrvrDDBRemove";
  char *key = nullptr;
  NfcErrorCode code;
  if (!ReceiveDDBData(session, length, &key, who, "%s: recv failed to get key/value, error = %s\n",
                      "Received DDBRemove request with empty key!", &code)) {
    return code;
  }
  NfcDebug("%s: received request, key = %s\n", who, key);
  DivuVovError error = Nfc_DivuVov_DBRemove(DiskOf(session), key);
  if (!DivuVov_IsSuccess(error)) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_DISK, error,
                           "Failed to remove DDB value %s: %s\n", key,
                           Nfc_DivuVov_Err2String(error));
    return Nfc_DivuVovErrToNfcErr(error);
  }
  NfcDebug("%s: successfully removed %s\n", who, key);
  return DDBReply(session, NFC_FSSRVR_DDB_REMOVE, nullptr, 0, who);
}

// Sends the metadata keys as one block of strings, each with its NUL. The library's array ends
// with a null entry; its strings are freed while they are copied, and then the array itself.
NfcErrorCode FssrvrDDBEnum(NfcSession *session) {
  const char *who = "NfcFssrvrDDBEnum";
  NfcDebug("%s: received DDBEnum request\n", who);
  char **keys = Nfc_DivuVov_DBEnum(DiskOf(session));
  std::string all;
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) {
    NfcDebug("keys[%d] = %s\n", static_cast<int>(i), keys[i]);
    // The length given to append includes the NUL, which a plain append of the C string would
    // drop. The client counts these NULs to learn the number of keys.
    all.append(keys[i], strlen(keys[i]) + 1);
    free(keys[i]);
  }
  free(keys);
  NfcDebug("%s: keys returned from DivuVov_DBEnum:\n", who);
  if (all.size() > UINT32_MAX) {
    return NFC_NO_MEMORY;
  }
  NfcMessage reply;
  NfcInitMessage(&reply, NFC_FSSRVR_DDB_ENUM);
  // Stays 0 when there are no keys, which the client takes for an empty list. No data is sent
  // after the block then.
  NfcMessagePutU32(&reply, 4, static_cast<uint32_t>(all.size()));
  NfcErrorCode code = NfcSendMessage(session, &reply);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Failed to send reply message, error = %s\n", who, Nfc_ErrCodeName(code));
    return code;
  }
  if (!all.empty()) {
    code = NfcNet_Send(session, all.data(), all.size());
    if (code != NFC_SUCCESS) {
      NfcError("%s: Failed to send ddb keys buf, error = %s\n", who, Nfc_ErrCodeName(code));
    }
  }
  return code;
}

NfcErrorCode InvalidDiskHandle(NfcSession *session, const char *who) {
  NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                         "%s: Invalid disk handle for this session: %p", who,
                         static_cast<void *>(DiskOf(session)));
  return NFC_INVALID_REQUEST;
}

/* The header and the data of a reply; the failures the handlers of types 40, 41, 45 log. */
NfcErrorCode SendReplyWithData(NfcSession *session, const NfcMessage *reply, const void *data,
                               size_t length, const char *who) {
  NfcErrorCode code = NfcSendMessage(session, reply);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send reply header, error = %d\n", who, static_cast<int>(code));
    return code;
  }
  if (length > 0) {
    code = NfcNet_Send(session, data, length);
    NfcDebug("%s: wrote(size = %d) rc = %d\n", who, static_cast<int>(length),
             static_cast<int>(code));
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to send reply data = %d\n", who, static_cast<int>(code));
    }
  }
  return code;
}

// Answers which chunks of a disk are allocated, as a bit vector. The session is in a state of its
// own while the library works and is put back to ready on success and on failure.
NfcErrorCode FssrvrAllocatedSectorChunks(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrProcessASMMsg";
  DiskHandle *disk = DiskOf(session);
  if (disk == nullptr) {
    return InvalidDiskHandle(session, who);
  }
  if (!NfcChangeState(&session->state, NFC_FSSRVR_ASM_STATE)) {
    return RefuseTransition(session);
  }
  uint32_t firstLink = NfcMessageGetU32(message, 4);
  uint32_t numLinks = NfcMessageGetU32(message, 8);
  uint64_t chunkSize = 0;
  BitVector *bitmap = nullptr;
  DivuVovError error =
      Nfc_DivuVov_GetAllocatedSectorChunks(disk, firstLink, numLinks, &chunkSize, &bitmap);
  NfcErrorCode code;
  // A missing bitmap is treated as a failure even if the library reports success, because the
  // reply is built from it.
  if (!DivuVov_IsSuccess(error) || bitmap == nullptr) {
    NfcError("NfcFssrvrGetAllocatedSectorChunks: Nfc_DivuVov_GetAllocatedSectorChunks failed.\n");
    NfcError("%s failed 0x%x\n", who, static_cast<unsigned>(error));
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_DIVUVOV_ERROR,
                           "Unable to process request, disklib error 0x%x %s",
                           static_cast<unsigned>(error), Nfc_DivuVov_Err2String(error));
    code = NFC_DIVUVOV_ERROR;
  } else {
    uint32_t words = bitmap->numWords;
    // The words are encoded in the wire's byte order, 4 bytes for each, and sent after the block,
    // which announces their number and not their size in bytes.
    std::vector<uint8_t> data(static_cast<size_t>(words) * 4);
    for (uint32_t i = 0; i < words; i++) {
      PutU32(data.data() + 4 * static_cast<size_t>(i), bitmap->words[i]);
    }
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_ASM);
    NfcMessagePutU32(&reply, 4, firstLink);
    NfcMessagePutU32(&reply, 8, numLinks);
    NfcMessagePutU64(&reply, 12, chunkSize);
    // Names the encoding of the vector. The client accepts 0 and refuses other values.
    NfcMessagePutU32(&reply, 20, 0);
    NfcMessagePutU32(&reply, 24, words);
    NfcDebug("%s: sending reply {chunkSize=%llu, bitvectorSize=%u}\n", who,
             static_cast<unsigned long long>(chunkSize), words);
    code = SendReplyWithData(session, &reply, data.data(), data.size(), who);
  }
  BitVector_Free(bitmap);
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  return code;
}

// Looks up the stored hashes for a list of offsets. The offsets are read whole and decoded before
// the session's state is changed, so a refused move finds the stream at the next message.
NfcErrorCode FssrvrDigestHashes(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrProcessCHMMsg";
  DiskHandle *disk = DiskOf(session);
  if (disk == nullptr) {
    return InvalidDiskHandle(session, who);
  }
  uint32_t count = NfcMessageGetU32(message, 8);
  // Computed in 64 bits because the count comes from the peer. A body that does not fit 32 bits is
  // answered as out of memory without an attempt to allocate it.
  uint64_t bodyLength = static_cast<uint64_t>(count) * 8;
  uint8_t *body =
      bodyLength <= UINT32_MAX
          ? static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(static_cast<uint32_t>(bodyLength)))
          : nullptr;
  if (body == nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s", "Out of memory.");
    return NFC_NO_MEMORY;
  }
  // With a count of 0 the buffer still exists, since a size of 0 is allocated as 1, so a null
  // above did mean failure. There is just nothing to receive.
  NfcErrorCode code = bodyLength > 0 ? NfcNet_Recv(session, body, bodyLength) : NFC_SUCCESS;
  if (code != NFC_SUCCESS) {
    NfcFssrvrFreeIoBuf(body, static_cast<uint32_t>(bodyLength));
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, code, "%s",
                           "Failed to read data in CHM message");
    return code;
  }
  std::vector<uint64_t> offsets(count);
  for (uint32_t i = 0; i < count; i++) {
    offsets[i] = GetU64(body + 8 * static_cast<size_t>(i));
  }
  NfcFssrvrFreeIoBuf(body, static_cast<uint32_t>(bodyLength));
  if (!NfcChangeState(&session->state, NFC_FSSRVR_CHM_STATE)) {
    return RefuseTransition(session);
  }
  uint32_t hashLength = 0;
  uint8_t *hashes = nullptr;
  DivuVovError error =
      Nfc_DivuVov_DigestGetHashByOffset(disk, count, offsets.data(), &hashLength, &hashes);
  // No hashes is acceptable when there is nothing to send, that is, when the hash length or the
  // count is 0. Otherwise the reply would announce bytes that do not exist.
  if (!DivuVov_IsSuccess(error) || (hashes == nullptr && hashLength != 0 && count != 0)) {
    NfcError("NfcFssrvrDigestGetHashByOffsets: Nfc_DivuVov_DigestGetHashByOffset failed.\n");
    NfcError("%s failed 0x%x\n", who, static_cast<unsigned>(error));
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_DIVUVOV_ERROR,
                           "Unable to process request, disklib error 0x%x %s",
                           static_cast<unsigned>(error), Nfc_DivuVov_Err2String(error));
    code = NFC_DIVUVOV_ERROR;
  } else {
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_CHM);
    NfcMessagePutU32(&reply, 4, hashLength);
    NfcMessagePutU32(&reply, 8, count);
    NfcDebug("%s: sending reply {numOffsets=%d hashLength=%d}\n", who, static_cast<int>(count),
             static_cast<int>(hashLength));
    // hashLength is the size of one hash, so the data is that times the count, widened before the
    // multiplication. The client computes the same product from the two fields of the reply.
    code = SendReplyWithData(session, &reply, hashes, static_cast<size_t>(hashLength) * count, who);
  }
  free(hashes);
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  return code;
}

// Releases a range of sectors and repeats the range in the reply, where the client checks it
// against its request.
NfcErrorCode FssrvrUnmap(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrProcessUnmapMsg";
  DiskHandle *disk = DiskOf(session);
  if (disk == nullptr) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                           "%s: Invalid disk handle: %p", who, static_cast<void *>(disk));
    return NFC_INVALID_REQUEST;
  }
  if (!NfcChangeState(&session->state, NFC_FSSRVR_UNMAP)) {
    return RefuseTransition(session);
  }
  uint64_t startSector = NfcMessageGetU64(message, 4);
  uint64_t numSectors = NfcMessageGetU64(message, 12);
  // The unmap runs to its end before the reply, so that its result is the reply's: a failure
  // found later would otherwise land on some unrelated request.
  DivuVovError error =
      Nfc_DivuVov_Unmap(disk, startSector, numSectors, nullptr, nullptr, nullptr, nullptr);
  NfcErrorCode code;
  if (DivuVov_IsSuccess(error)) {
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_UNMAP_REQ);
    NfcMessagePutU64(&reply, 4, startSector);
    NfcMessagePutU64(&reply, 12, numSectors);
    code = NfcSendMessage(session, &reply);
    if (code != NFC_SUCCESS) {
      NfcError("%s: failed to send unmap message, error: %d\n", who, static_cast<int>(code));
    }
  } else {
    NfcError("%s Nfc_DivuVov_Unmap failed 0x%x\n", who, static_cast<unsigned>(error));
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_DIVUVOV_ERROR,
                           "%s: VovaDur error while processing request: 0x%x (%s)", who,
                           static_cast<unsigned>(error), Nfc_DivuVov_Err2String(error));
    code = NFC_DIVUVOV_ERROR;
  }
  // Done on both paths, so that a failed unmap does not leave the session in the unmap state.
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  return code;
}

/* One extent-checksum request: its extents, their digests and the read in flight. */
struct NfcFssrvrChecksumCtx {
  // The structure lives on the stack of FssrvrExtentChecksums, which must not return while a read
  // is in flight, as the completion still uses it.
  NfcSession *session;
  uint32_t type;
  MXUserExclLock *lock; /* "checksumLock" */
  MXUserCondVar *cond;
  // Completions that have not been taken yet. The completion raises it under the lock and the
  // waiting thread takes it down again, so a completion that arrives before the wait is not lost.
  uint32_t completed;
  uint32_t count;
  std::vector<NfcFssrvrExtent> extents;
  // digests and data point into one block owned by FssrvrExtentChecksums, and are not freed on
  // their own.
  uint8_t *digests;
  uint8_t *data;
  // Offset and length of the planned read in exact bytes, before any widening to sectors. A length
  // of 0 means that there is nothing left to read.
  uint64_t readOffset;
  uint32_t readLength;
  /* A disk reads whole sectors: the bytes of the read start this far into data. */
  uint32_t lead;
  bool sectorReads;
  // The first extent that has not been planned yet. Extents are taken strictly in order, so those
  // below it are digested or part of the present read.
  uint32_t next;
  // Set while one long extent is read in several pieces. Otherwise the read covers groupCount
  // whole extents, starting with current.
  bool split;
  uint32_t current; /* the extent, or the first of the group, being read */
  uint32_t groupCount;
  // Carries the digest of a long extent from one piece to the next. Extents read in a group use a
  // context of their own.
  MD5Context md5;
};

// An extent of no bytes has a valid digest too, that of empty input. It is computed without a
// read, because a read length of 0 would be taken for the end of the work.
void ChecksumOfEmpty(NfcFssrvrChecksumCtx *ctx, uint32_t index) {
  MD5Context md5;
  MD5Init(&md5);
  MD5Final(ctx->digests + NFC_FSSRVR_MD5_SIZE * static_cast<size_t>(index), &md5);
}

/* Plans the next read: a piece of a long extent, or a group of small contiguous ones. */
void PlanChecksumRead(NfcFssrvrChecksumCtx *ctx) {
  if (ctx->split) {
    const NfcFssrvrExtent &extent = ctx->extents[ctx->current];
    ctx->readOffset += ctx->readLength;
    // What the extent still lacks after the piece just read. An extent 100 bytes longer than
    // NFC_FSSRVR_CHECKSUM_READ takes one full read and then one of 100 bytes; the third time rest
    // is 0 and planning goes on with the next extent.
    uint64_t rest = extent.offset + extent.length - ctx->readOffset;
    if (rest > 0) {
      ctx->readLength =
          rest > NFC_FSSRVR_CHECKSUM_READ ? NFC_FSSRVR_CHECKSUM_READ : static_cast<uint32_t>(rest);
      return;
    }
    ctx->split = false;
  }
  while (ctx->next < ctx->count) {
    const NfcFssrvrExtent &extent = ctx->extents[ctx->next];
    if (extent.length == 0) {
      ChecksumOfEmpty(ctx, ctx->next++);
      continue;
    }
    ctx->current = ctx->next++;
    ctx->readOffset = extent.offset;
    // An extent above the read limit is read alone, and its first piece is planned here. The later
    // ones come from the branch at the top.
    if (extent.length > NFC_FSSRVR_CHECKSUM_READ) {
      ctx->split = true;
      ctx->readLength = NFC_FSSRVR_CHECKSUM_READ;
      return;
    }
    ctx->readLength = extent.length;
    ctx->groupCount = 1;
    // Neighbours are gathered into one read as long as they touch and fit. Extents 0 to 4096 and
    // 4096 to 4608 become one read of 4608 bytes if the limit allows it, while one that starts at
    // 8192 opens a new read.
    while (ctx->next < ctx->count) {
      const NfcFssrvrExtent &following = ctx->extents[ctx->next];
      // The first offset test subtracts without a sign and would wrap for an extent that lies
      // before the group, so such an extent is excluded separately. The last test subtracts from
      // the limit, which readLength does not exceed, instead of adding and risking a wrap.
      if (following.length == 0 || following.offset - ctx->readOffset != ctx->readLength ||
          following.offset < ctx->readOffset ||
          following.length > NFC_FSSRVR_CHECKSUM_READ - ctx->readLength) {
        break;
      }
      ctx->readLength += following.length;
      ctx->groupCount++;
      ctx->next++;
    }
    return;
  }
  // Reached when no extent is left, or when the rest were empty. This ends the loop in
  // FssrvrExtentChecksums.
  ctx->readLength = 0;
}

// Completion of one checksum read: digest what arrived, plan the next read and wake the waiting
// thread. It does not start the next read itself; the waiting thread does, so there is one read in
// flight at a time.
void NfcFssrvrChecksumCB(void *context, NfcErrorCode code, uint64_t subCode) {
  NfcFssrvrChecksumCtx *ctx = static_cast<NfcFssrvrChecksumCtx *>(context);
  if (NfcIsRealError(code)) {
    NfcError("%s Received error:%d, fileError:%d \n", "NfcFssrvrChecksumCB", static_cast<int>(code),
             static_cast<int>(subCode));
    char text[256];
    Str_Snprintf(text, sizeof text, "failed to read %d bytes @ %lld : %s",
                 static_cast<int>(ctx->readLength), static_cast<long long>(ctx->readOffset),
                 SubCodeText(ctx->session, subCode));
    RecordError(ctx->session, code, subCode, text);
  } else if (ctx->split) {
    const NfcFssrvrExtent &extent = ctx->extents[ctx->current];
    // The first piece is recognised by its offset and starts the digest; the last one, recognised
    // by where it ends, finishes it. The pieces between just add to it.
    if (ctx->readOffset == extent.offset) {
      MD5Init(&ctx->md5);
    }
    // Skips the bytes that were read solely to reach a sector boundary, which are not part of the
    // extent.
    MD5Update(&ctx->md5, ctx->data + ctx->lead, ctx->readLength);
    if (ctx->readOffset + ctx->readLength == extent.offset + extent.length) {
      MD5Final(ctx->digests + NFC_FSSRVR_MD5_SIZE * static_cast<size_t>(ctx->current), &ctx->md5);
    }
  } else {
    // The group's extents lie one after another in the buffer, so a running position that starts
    // after the lead-in finds each of them.
    size_t at = ctx->lead;
    for (uint32_t i = 0; i < ctx->groupCount; i++) {
      uint32_t index = ctx->current + i;
      MD5Context md5;
      MD5Init(&md5);
      MD5Update(&md5, ctx->data + at, ctx->extents[index].length);
      MD5Final(ctx->digests + NFC_FSSRVR_MD5_SIZE * static_cast<size_t>(index), &md5);
      at += ctx->extents[index].length;
    }
  }
  // The plan overwrites the offset, length and split flag used above, so it comes after the
  // digest. After an error nothing is planned, since the waiting loop stops on the session's
  // recorded error.
  if (!NfcIsRealError(code)) {
    PlanChecksumRead(ctx);
  }
  // Everything the waiting thread reads from the context is written before this point. Taking the
  // lock to raise the count makes those writes visible to it.
  MXUser_AcquireExclLock(ctx->lock);
  ctx->completed++;
  MXUser_SignalCondVar(ctx->cond);
  MXUser_ReleaseExclLock(ctx->lock);
}

// Computes an MD5 for each extent of the request. Although the reads may complete on other
// threads, this function waits for them and replies before it returns, unlike the plain reads and
// writes.
NfcErrorCode FssrvrExtentChecksums(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcFssrvrProcessChksumExtentMsg";
  NfcFileHandle *file = FileOf(session);
  if (file == nullptr) {
    return InvalidDiskHandle(session, who);
  }
  uint32_t count = NfcMessageGetU32(message, 4);
  uint32_t type = NfcMessageGetU32(message, 8);
  if (type != NFC_FSSRVR_CHECKSUM_MD5) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                           "%s: Invalid checksum type for request: %d", who,
                           static_cast<int>(type));
    return NFC_INVALID_REQUEST;
  }
  // Room for a read widened to whole sectors at both ends.
  uint64_t blockSize = static_cast<uint64_t>(count) * (kExtentRecord + NFC_FSSRVR_MD5_SIZE) +
                       NFC_FSSRVR_CHECKSUM_READ + 2 * kSector;
  // One block holds the records, then the digests, then the read data. It is not allocated when
  // the sum does not fit 32 bits, and that shows up below as out of memory.
  uint8_t *block =
      blockSize <= UINT32_MAX
          ? static_cast<uint8_t *>(NfcFssrvrAllocateIoBuf(static_cast<uint32_t>(blockSize)))
          : nullptr;
  NfcFssrvrChecksumCtx ctx = {};
  ctx.session = session;
  ctx.type = type;
  ctx.count = count;
  ctx.sectorReads = session->fssrvr.openKind == NFC_FSSRVR_OPEN_KIND_DISK;
  // Each step depends on the one before: without the block there is no lock, and without the lock
  // no condition. Testing the last of the three is then enough.
  ctx.lock = block != nullptr ? MXUser_CreateExclLock("checksumLock", kResponseLockRank) : nullptr;
  ctx.cond = ctx.lock != nullptr ? MXUser_CreateCondVarExclLock(ctx.lock) : nullptr;
  // Frees what was created, in reverse order. The ways out that follow call it once each.
  auto release = [&]() {
    MXUser_DestroyCondVar(ctx.cond);
    MXUser_DestroyExclLock(ctx.lock);
    NfcFssrvrFreeIoBuf(block, static_cast<uint32_t>(blockSize));
  };
  if (ctx.cond == nullptr) {
    release();
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_MEMORY, "%s", "Out of memory.");
    return NFC_NO_MEMORY;
  }
  uint8_t *records = block;
  ctx.digests = block + static_cast<size_t>(count) * kExtentRecord;
  ctx.data = ctx.digests + static_cast<size_t>(count) * NFC_FSSRVR_MD5_SIZE;
  NfcErrorCode code =
      count > 0 ? NfcNet_Recv(session, records, static_cast<size_t>(count) * kExtentRecord)
                : NFC_SUCCESS;
  if (code != NFC_SUCCESS) {
    release();
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, code, "%s",
                           "Failed to read checksum extents in message.");
    return code;
  }
  ctx.extents.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    ctx.extents[i] = {GetU64(records + kExtentRecord * static_cast<size_t>(i)),
                      GetU32(records + kExtentRecord * static_cast<size_t>(i) + 8)};
    // Reads are planned from offset + length, widened to whole sectors: neither may wrap.
    if (ctx.extents[i].offset > UINT64_MAX - ctx.extents[i].length - 2 * kSector) {
      release();
      NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                             "%s: extent %u lies beyond any file", who, i);
      return NFC_SUCCESS;
    }
  }
  // The records have been received by now, so a refusal does not leave them in the stream.
  if (!NfcChangeState(&session->state, NFC_FSSRVR_CKSM_XTNT)) {
    release();
    return RefuseTransition(session);
  }
  // The first plan is made here and the later ones by the completion. If each extent is empty, the
  // loop is skipped and the digests are sent straight away.
  PlanChecksumRead(&ctx);
  NfcErrorCode last = NFC_SUCCESS;
  uint64_t subCode = 0;
  while (ctx.readLength > 0 && !NfcIsRealError(last)) {
    // A disk takes whole sectors only: extents that do not start or end on one are read with
    // the rest of their first and last sectors.
    uint64_t start = ctx.readOffset;
    uint64_t end = ctx.readOffset + ctx.readLength;
    if (ctx.sectorReads) {
      // For a read of 100 bytes at 700, start goes down to 512 and end from 800 up to 1024. The
      // outer remainder keeps an end that already lies on a boundary from being moved by another
      // whole sector.
      start -= start % kSector;
      end += (kSector - end % kSector) % kSector;
    }
    // In that example 700 - 512 = 188: the first 188 bytes of the data are skipped by the digest.
    ctx.lead = static_cast<uint32_t>(ctx.readOffset - start);
    file->ops->pread(file->backend, ctx.data, static_cast<size_t>(end - start), start,
                     NfcFssrvrChecksumCB, &ctx);
    MXUser_AcquireExclLock(ctx.lock);
    // The count is tested before waiting, as the read may have completed before the lock was
    // taken, even inside the call to pread.
    while (ctx.completed == 0) {
      MXUser_WaitCondVarExclLock(ctx.lock, ctx.cond);
    }
    ctx.completed--;
    MXUser_ReleaseExclLock(ctx.lock);
    // The completion reports a failed read through the session's last error and not through the
    // context, so it is looked up after each read.
    NfcGetLastError(session, &last, &subCode);
  }
  // One failed read spoils the whole request: the client gets the recorded error and none of the
  // digests finished so far.
  if (NfcIsRealError(last)) {
    NfcDebug("%s: Found an error in the nfc session %d \n", who, static_cast<int>(last));
    code = SendRecordedError(session, last, subCode);
  } else {
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_CKSM_XTNT_REQ);
    NfcMessagePutU32(&reply, 4, count);
    NfcMessagePutU32(&reply, 8, type);
    NfcDebug("%s: sending reply {numExtents=%d cksmType=%u}\n", who, static_cast<int>(count), type);
    code = SendReplyWithData(session, &reply, ctx.digests,
                             static_cast<size_t>(count) * NFC_FSSRVR_MD5_SIZE, who);
  }
  // The digests lie in the block, so it is released after the reply has been sent.
  release();
  ClearRequest(ResponseOf(session));
  NfcForceState(&session->state, NFC_FSSRVR_READY);
  // The error has been reported, and left in place it would make the next read or write answer
  // with it.
  ClearLastError(session);
  return code;
}

// Closes the file and then replies, in that order, because the reply has to say whether the last
// data could be written back.
NfcErrorCode FssrvrClose(NfcSession *session) {
  NfcFssrvrWaitForResponseState(ResponseOf(session));
  // The move to idle is checked here but made further down, after the file is closed. A refused
  // close leaves the file open.
  if (!NfcCheckIfLegalTransition(session->state, NFC_IDLE)) {
    return NFC_INVALID_REQUEST;
  }
  NfcDebug("Closing file\n");
  NfcErrorCode closed = NfcFssrvrCloseSession(session);
  // Idle, with no file left, is what NfcFssrvrOpen asks for, so the same session can open another
  // file. The state is set even when the close failed, as the handle is gone in either case.
  NfcForceState(&session->state, NFC_IDLE);
  NfcErrorCode code;
  if (closed != NFC_SUCCESS) {
    // A close that could not write back the file's last data is no success for the client.
    code = NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, closed, "%s",
                                  "Failed to close the file");
  } else {
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_CLOSE);
    code = NfcSendMessage(session, &reply);
  }
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to send reply to close\n", "NfcFssrvrCloseFile");
  }
  return code;
}

}  // namespace

// Handles one message of an open session and sets *end when its handler returned a real error.
// Handlers that start reads or writes return NFC_ASYNC, with the reply still to come; the others
// have replied by the time they return.
NfcErrorCode NfcFssrvrProcessMsg(NfcSession *session, const NfcMessage *message, bool *end) {
  const char *who = "NfcFssrvrProcessMsg";
  NfcServingPeer serving;
  *end = false;
  uint32_t type = NfcMessageGetType(message);
  NfcErrorCode code;
  // Every request works for the peer: a file the disk library reaches by name on its way (a
  // descriptor rewritten by a first write or a data-base change) meets the judge, as at the open.
  // Setting it is two thread-local stores; it judges only what is named.
  NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_READ | NFC_ACCESS_WRITE);
  switch (type) {
    case NFC_PING:
      NfcDebug("%s: Received ping message.\n", who);
      // A ping needs no answer and leaves the session's state as it is.
      code = NFC_SUCCESS;
      break;
    case NFC_FSSRVR_IO:
      // Byte 4 tells a write from a read. Any value other than 1 is served as a read, which does
      // not change the file.
      if (message->bytes[4] == 1) {
        NfcDebug("%s: Processing a NfcFssrvrWrite message\n", who);
        code = FssrvrWrite(session, message);
      } else {
        NfcDebug("%s: Processing a NfcFssrvrRead message\n", who);
        code = FssrvrRead(session, message);
      }
      break;
    case NFC_FSSRVR_CLOSE:
      NfcDebug("%s: Processing a NfcFssrvrCloseFile message\n", who);
      code = FssrvrClose(session);
      break;
    case NFC_FSSRVR_DDB_ENUM:
      NfcDebug("%s: Processing a NfcFssrvrDDBEnum message\n", who);
      code = FssrvrDDBEnum(session);
      break;
    case NFC_FSSRVR_DDB_GET:
    case NFC_FSSRVR_DDB_SET:
    case NFC_FSSRVR_DDB_REMOVE: {
      static constexpr const char *kNames[] = {"NfcFssrvrDDBGet", "NfcFssrvrDDBSet",
                                               "NfcFssrvrDDBRemove"};
      // Picks the name for the log line and then the handler, in the order of kNames.
      int index = type == NFC_FSSRVR_DDB_GET ? 0 : type == NFC_FSSRVR_DDB_SET ? 1 : 2;
      NfcDebug("%s: Processing a %s message\n", who, kNames[index]);
      // These three requests share one state, entered here and left below whatever the handler
      // returns. They receive their data after the move, so a refusal leaves that data unread.
      // Enumeration has none and is served without a change of state.
      if (!NfcChangeState(&session->state, NFC_FSSRVR_DDB)) {
        code = RefuseTransition(session);
        break;
      }
      uint32_t length = NfcMessageGetU32(message, 4);
      code = index == 0   ? FssrvrDDBGet(session, length)
             : index == 1 ? FssrvrDDBSet(session, length)
                          : FssrvrDDBRemove(session, length);
      NfcForceState(&session->state, NFC_FSSRVR_READY);
      break;
    }
    case NFC_FSSRVR_MULTI_IO:
      if (message->bytes[4] == 1) {
        NfcDebug("%s: Processing a NfcFssrvrMultiWrite message\n", who);
        code = FssrvrMultiWrite(session, message);
      } else {
        NfcDebug("%s: Processing a NfcFssrvrMultiRead message\n", who);
        code = FssrvrMultiRead(session, message);
      }
      break;
    case NFC_FSSRVR_ASM:
      NfcDebug("%s: Processing a NfcFssrvrProcessASMMsg message\n", who);
      code = FssrvrAllocatedSectorChunks(session, message);
      break;
    case NFC_FSSRVR_CHM:
      NfcDebug("%s: Processing a NfcFssrvrHashMsg message\n", who);
      code = FssrvrDigestHashes(session, message);
      break;
    case NFC_FSSRVR_UNMAP_REQ:
      NfcDebug("%s: Processing a NfcFssrvrUnmapMsg message\n", who);
      code = FssrvrUnmap(session, message);
      break;
    case NFC_FSSRVR_CKSM_XTNT_REQ:
      NfcDebug("%s: Processing a NfcFssrvrChksumExtentMsg message\n", who);
      code = FssrvrExtentChecksums(session, message);
      break;
    default:
      NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_INVALID_REQUEST,
                             "Illegal message during fssrvr session, id = %d",
                             static_cast<int>(type));
      code = NFC_INVALID_REQUEST;
      break;
  }
  // A code that counts as a real error ends the session, even if the client has been sent an error
  // reply. A handler that wants the session to go on after a refusal therefore returns
  // NFC_SUCCESS, as RefuseBatch does.
  if (NfcIsRealError(code)) {
    NfcError("Failure on msg %d: %s\n", static_cast<int>(type), Nfc_ErrCodeName(code));
    *end = true;
    ClearLastError(session);
  }
  return code;
}
