/*
 * The client end of the NFC streaming requests: a local file put to the peer, a file got from the
 * peer, a file relayed from one peer to another, the files-information exchange before a transfer
 * (over the peer, or on this host for a session without one) and the rate the peer may send at.
 *
 * A put that replaces a file or disk on the peer leaves the old one in place until the new one has
 * arrived whole: the server swaps it in only then, so the client never clears it beforehand.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nfcFile.h"
#include "nfcLibInt.h"
#include "str.h"

namespace {

/* The space-efficient disks' grain sizes in sectors; 0 names none. */
constexpr uint32_t kMinGrain = 8;
// With the lower bound of 8, this gives the closed range that ValidGrain accepts, so 8 and 2048
// themselves both pass.
constexpr uint32_t kMaxGrain = 2048;

/* The type logged when no block arrived. */
constexpr uint32_t kNoMessage = UINT32_MAX;

/* A raw device mapping names its device under this directory. */
constexpr const char kDeviceDirectory[] = "/zelt/devices/disks/";

/* The minimal disk a remote disk is cut to: its metadata block (adapter "lsilogic") and one data
 * block of 2048 zero sectors. */
constexpr uint8_t kMinimalDiskMetadata[] = {
    0x21, 0x43, 0x65, 0x87, 0x01, 0x00, 0x00, 0x00, 0xef, 0xbe, 0xad, 0xde, 0x0c, 0x00,
    0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 'a',  'd',  'a',  'p',  't',  'e',  'r',  'T',
    'y',  'p',  'e',  0x00, 'l',  's',  'i',  'l',  'o',  'g',  'i',  'c',  0x00, 0xef,
    0xbe, 0xad, 0xde, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// The blob is sent with its sizeof as the message length, so a byte added or lost in an edit would
// change what goes on the wire; this stops the build instead.
static_assert(sizeof kMinimalDiskMetadata == 53);
constexpr uint8_t kMinimalDiskData[] = {0x21, 0x43, 0x65, 0x87, 0x00, 0x00, 0x00, 0x00,
                                        0x78, 0x56, 0x34, 0x12, 0x00, 0x08, 0x00, 0x00};
// In bytes: 0x100000 is 1048576, which is the 2048 sectors of the data block at 512 bytes each.
// NfcTruncateRemoteDisk announces it both as the file size and as the disk usage.
constexpr uint64_t kMinimalDiskSize = 0x100000;
constexpr uint32_t kMinimalDiskFlags = NFC_FILE_CREATE_OVERWRITE | NFC_DISK_CREATE_ZELT;

/* False (after logging and recording NFC_NOT_CONNECTED with context) unless the session has a
 * peer. */
bool Connected(NfcSession *session, const char *who, const char *context, NfcErrorCode *code) {
  // Without a session there is nowhere to record an error, so this case only sets the code. On a
  // true result *code is left unwritten, and callers must assign it before they read it.
  if (session == nullptr) {
    *code = NFC_INVALID_ARGUMENT;
    return false;
  }
  if (!session->connected) {
    *code = NfcNotConnected(session, who, context);
    return false;
  }
  return true;
}

// Maps a size outside the range to 0, the value for "none named": 64 stays 64, while 4 and 4096
// both become 0. Only the range is tested, not whether the size is a power of two.
uint32_t ValidGrain(uint32_t grain) {
  return grain >= kMinGrain && grain <= kMaxGrain ? grain : 0;
}

/* A string with its NUL. */
NfcErrorCode SendString(NfcSession *session, const char *text) {
  // The NUL is counted because the length fields in the PUT_FILE and GET_FILE payloads count it
  // too; the two must agree or the peer would read the next item from the wrong byte.
  return NfcNet_Send(session, text, strlen(text) + 1);
}

// Sends the whole fixed-size buffer however short the number is. No length travels with it, and
// ReceiveGrainText reads the same NFC_GRAIN_SIZE_TEXT bytes.
NfcErrorCode SendGrainText(NfcSession *session, uint32_t grain) {
  char text[NFC_GRAIN_SIZE_TEXT];
  NfcGrainTextFormat(grain, text);
  return NfcNet_Send(session, text, sizeof text);
}

/* Reads the grain text that follows a peer's PUT_FILE: a size the receiver can make, or 0. */
NfcErrorCode ReceiveGrainText(NfcSession *session, const char *who, uint32_t *grain) {
  char text[NFC_GRAIN_SIZE_TEXT];
  NfcErrorCode code = NfcNet_Recv(session, text, sizeof text);
  if (code != NFC_SUCCESS) {
    NfcError("%s: recv grain size failed\n", who);
    return code;
  }
  // The order of the tests matters: a failed parse leaves *grain unwritten, so it may be looked at
  // only after the parse succeeds. A 0 is accepted as "no size named", whereas 4 or 4096 parses
  // but is refused as out of range.
  if (!NfcGrainTextParse(text, grain) || (*grain != 0 && ValidGrain(*grain) == 0)) {
    NfcError("%s: invalid grainSize\n", who);
    return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "invalid grainSize");
  }
  NfcDebug("%s: Recvd seSparse grainSize %d\n", who, static_cast<int>(*grain));
  return NFC_SUCCESS;
}

/* The code of a peer's error report, with its text (at most 1023 bytes and a NUL) recorded as the
 * context of the session's last error. A longer text is refused unread. */
NfcErrorCode ReceiveErrorReport(NfcSession *session, const NfcMessage *message, const char *who) {
  NfcErrorPayload error;
  NfcDecodeError(message, &error);
  char text[NFC_ERROR_TEXT_MAX];
  NfcErrorCode code = NfcReadErrorText(session, error, text);
  if (code == NFC_INVALID_ARGUMENT) {
    NfcError("%s: error %d received, message size (%d) exceeds limits.\n", who,
             static_cast<int>(error.code), static_cast<int>(error.textLength));
    return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "error text too long");
  }
  if (code != NFC_SUCCESS) {
    NfcError("%s: error %d received, failed to read message\n", who, static_cast<int>(error.code));
    return code;
  }
  uint64_t subCode = 0;
  switch (error.family) {
    // The peer's number is cast to the enum only when it lies within the known codes; success, the
    // asynchronous code and anything past NFC_CHECKSUM_ERROR become NFC_SESSION_ERROR.
    case NFC_ERROR_FAMILY_NFC:
      // A report of success is not one: the request failed all the same.
      code = error.code == NFC_SUCCESS || error.code == NFC_ASYNC || error.code > NFC_CHECKSUM_ERROR
                 ? NFC_SESSION_ERROR
                 : static_cast<NfcErrorCode>(error.code);
      break;
    // Disk and file I/O codes belong to other numberings, so they can't be returned as
    // NfcErrorCode values. One general code stands for the family and the peer's own number is
    // kept as the sub-code.
    case NFC_ERROR_FAMILY_DISK:
      code = NFC_DIVUVOV_ERROR;
      subCode = error.code;
      break;
    case NFC_ERROR_FAMILY_FILEIO:
      code = NFC_FILE_ERROR;
      subCode = error.code;
      break;
    default:
      code = NFC_SESSION_ERROR;
      break;
  }
  NfcError("%s: error %d (family %d) from the peer: %s\n", who, static_cast<int>(error.code),
           static_cast<int>(error.family), text);
  return NfcSetErrorEx(session, code, text, who, subCode);
}

/* The peer's answer to a put: PUTFILE_DONE once the file is stored whole. */
NfcErrorCode AwaitPutDone(NfcSession *session, const char *who) {
  NfcDebug("%s: Waiting for file put to complete on peer", who);
  NfcMessage reply;
  NfcErrorCode code = NfcGetMessage(session, &reply);
  // The reply is looked at only if a message arrived. Otherwise the type stays kNoMessage, which
  // the log line below prints as -1.
  uint32_t type = code == NFC_SUCCESS ? NfcMessageGetType(&reply) : kNoMessage;
  if (code == NFC_SUCCESS && type == PUTFILE_DONE) {
    return NFC_SUCCESS;
  }
  NfcError("%s: Did not receive PUTFILE_DONE message: got %d", who, static_cast<int>(type));
  if (code == NFC_SUCCESS && type == NFC_ERROR) {
    ReceiveErrorReport(session, &reply, who);  // for the log: why the peer gave up
  }
  // Recorded after the peer's own report, if there was one, so the caller of a put gets the
  // network error whatever reason the peer gave. RequestFile differs: it returns the peer's
  // reported error.
  return NfcSetError(session, NFC_NETWORK_ERROR, who, "no PUTFILE_DONE");
}

/* Sends GET_FILE for path and reads the peer's PUT_FILE (and grain text) that starts the file. */
NfcErrorCode RequestFile(NfcSession *session, const char *path, uint32_t kind, uint32_t flags,
                         const char *who, NfcPutFilePayload *put, uint32_t *grain) {
  // The path length includes the NUL that SendString adds: "disk1" is announced as 6 bytes and 6
  // bytes follow the header.
  NfcGetFilePayload get = {kind, static_cast<uint32_t>(strlen(path) + 1), flags};
  NfcMessage message;
  NfcEncodeGetFile(&message, &get);
  NfcErrorCode code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: GET_FILE msg failed\n", who);
    return code;
  }
  code = SendString(session, path);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Error when sending src path\n", who);
    return code;
  }
  NfcMessage reply;
  code = NfcGetMessage(session, &reply);
  uint32_t type = code == NFC_SUCCESS ? NfcMessageGetType(&reply) : kNoMessage;
  if (code == NFC_SUCCESS && type == NFC_ERROR) {
    return ReceiveErrorReport(session, &reply, who);
  }
  // A peer's error report has been dealt with above, so what ends here is a failed read or a
  // message of some other type. Both become the same network error, and put stays unwritten.
  if (code != NFC_SUCCESS || type != PUT_FILE) {
    NfcDebug("%s: failed to receive PUT_FILE msg: hdr type: %d\n", who, static_cast<int>(type));
    return NfcSetError(session, NFC_NETWORK_ERROR, who, "no PUT_FILE");
  }
  NfcDecodePutFile(&reply, put);
  *grain = 0;
  // The grain text is on the wire only if this request asked for it with the flag. Reading it
  // without the flag would swallow the first bytes of the file's data; skipping it with the flag
  // would leave the text to be taken for data.
  if ((flags & NFC_FLAG_GRAIN_SIZE) != 0) {
    return ReceiveGrainText(session, who, grain);
  }
  return NFC_SUCCESS;
}

}  // namespace

// Writes the decimal digits and fills the rest of the buffer with NULs: 64 gives '6', '4', then
// NULs to the end.
void NfcGrainTextFormat(uint32_t grain, char text[NFC_GRAIN_SIZE_TEXT]) {
  // SendGrainText sends every byte of the buffer, so those behind the digits must be set too, or
  // leftover stack contents would go to the peer.
  memset(text, 0, NFC_GRAIN_SIZE_TEXT);
  Str_Snprintf(text, NFC_GRAIN_SIZE_TEXT, "%u", grain);
}

// The strict inverse of NfcGrainTextFormat: digits only, with no sign or space, and a NUL inside
// the buffer. *grain is written only on success, and the range is left for the caller to check.
bool NfcGrainTextParse(const char text[NFC_GRAIN_SIZE_TEXT], uint32_t *grain) {
  size_t digits = strnlen(text, NFC_GRAIN_SIZE_TEXT);
  // A count equal to the buffer size means no NUL was found. The limit of nine digits keeps the
  // value at or below 999999999, which fits 32 bits, so the loop can't overflow; ten digits could.
  if (digits == 0 || digits == NFC_GRAIN_SIZE_TEXT || digits > 9) {
    return false;
  }
  uint32_t value = 0;
  for (size_t i = 0; i < digits; i++) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    // For "512" the value goes 5, 51, 512.
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  *grain = value;
  return true;
}

// The items must leave in this order: header, destination path, parent or device path if the kind
// has one, grain text if flagged, the file's data; then the peer's answer is awaited. The callers
// shown here check the connection first, as this function doesn't, and params must not be null.
NfcErrorCode NfcSendFile(NfcSession *session, const char *localPath, uint32_t localOpenFlags,
                         const char *remotePath, const NfcPutFileParams *params,
                         NfcFileProgressFunc progress, void *data) {
  const char *who = "NfcSendFile";
  // Zeroed so that the parent and device path lengths stay 0 for kinds that have neither; a length
  // is set only together with extraPath, which decides whether the path is sent.
  NfcPutFilePayload put = {};
  put.kind = params->kind;
  put.flags = params->flags;
  std::string device;
  const char *extraPath = nullptr;
  if (params->kind == NFC_FILE_DELTA_DISK || params->kind == NFC_FILE_DELTA_DISK_DIGEST) {
    // The path checks come before the file is opened and before anything is sent, so a refusal
    // here leaves the session's stream where it was.
    if (params->parentPath == nullptr || params->parentPath[0] == '\0') {
      NfcError("%s: Dest parent path is not set. err: %d\n", who, NFC_INVALID_ARGUMENT);
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "no parent path");
    }
    extraPath = params->parentPath;
    put.parentPathLength = static_cast<uint32_t>(strlen(extraPath) + 1);
  } else if (params->kind == NFC_FILE_DISK_RDM) {
    if (params->deviceName == nullptr || params->deviceName[0] == '\0') {
      NfcError("%s: Raw Device Name is not set. err: %d\n", who, NFC_INVALID_ARGUMENT);
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "no device name");
    }
    device = std::string(kDeviceDirectory) + params->deviceName;
    // This points into the string, so device is declared outside the branch: it has to live until
    // extraPath is sent further down, and must not be changed before that.
    extraPath = device.c_str();
    // Counts the directory, the name and the NUL: for a device named "d0" that is 20 + 2 + 1 = 23.
    put.devicePathLength = static_cast<uint32_t>(device.size() + 1);
    put.deviceFlag = params->deviceFlag ? 1 : 0;
  }

  NfcFileHandle file = {};
  // Set before the open, which gets its options through this same handle.
  file.options.source = true;
  // The file is opened before the header goes out, because the header carries its size and space
  // used. A local file that can't be opened therefore never starts a transfer on the peer.
  NfcErrorCode code = NfcFile_Open(session, localPath, localOpenFlags, params->kind, &file);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Failed to open file. err: %d\n", who, static_cast<int>(code));
    NfcFile_DestroyHandle(&file);
    return code;
  }
  put.destPathLength = static_cast<uint32_t>(strlen(remotePath) + 1);
  put.fileSize = file.options.size;
  put.diskUsage = file.options.spaceUsed;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  // From here to the end each step runs only while code is still NFC_SUCCESS, so the first failure
  // is the one returned, and control still reaches the close and destroy at the bottom.
  code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: SENDING_FILE msg failed. err: %d\n", who, static_cast<int>(code));
  } else if ((code = SendString(session, remotePath)) != NFC_SUCCESS) {
    NfcError("%s: Error when sending dst path. err: %d\n", who, static_cast<int>(code));
  } else if (extraPath != nullptr && (code = SendString(session, extraPath)) != NFC_SUCCESS) {
    NfcError(params->kind == NFC_FILE_DISK_RDM
                 ? "%s: Error when sending dst RDM devicePath. err: %d\n"
                 : "%s: Error when sending dst parent path. err: %d\n",
             who, static_cast<int>(code));
  }
  if (code == NFC_SUCCESS && (params->flags & NFC_FLAG_GRAIN_SIZE) != 0) {
    // The caller's size wins if it is in range, then the source file's own, then 0. With 4096
    // asked for and a file of grain 64, the first becomes 0 and 64 is sent.
    uint32_t grain = ValidGrain(params->grainSize);
    grain = grain != 0 ? grain : ValidGrain(file.options.grainSize);
    NfcDebug("%s: Sending seSparse grainSize %d\n", who, static_cast<int>(grain));
    code = SendGrainText(session, grain);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Error when sending grainSize. err: %d\n", who, static_cast<int>(code));
    }
  }
  if (code == NFC_SUCCESS) {
    code = NfcFile_Send(&file, progress, data);
  }
  if (code == NFC_SUCCESS) {
    // Sending the last byte doesn't prove that the file was stored. The put counts as done only on
    // the peer's PUTFILE_DONE.
    code = AwaitPutDone(session, who);
  }
  // Reached on success and failure alike once the file is open. The result of the close is not
  // folded into code: the transfer and the peer's answer have already settled the outcome.
  NfcFileCloseBackend(&file);
  NfcFile_DestroyHandle(&file);
  return code;
}

// Unlike Nfc_PutFileEx, this lets the caller choose the flags the local file is opened with. It
// carries no parent path or device name, so the delta and RDM kinds are refused by NfcSendFile
// with NFC_INVALID_ARGUMENT.
NfcErrorCode Nfc_PutFileWithPassword(NfcSession *session, const char *localPath,
                                     uint32_t localOpenFlags, const char *remotePath, uint32_t kind,
                                     uint32_t flags, NfcFileProgressFunc progress, void *data) {
  NfcErrorCode code;
  if (!Connected(session, "Nfc_PutFile", "Nfc_PutFile called when not connected to server",
                 &code)) {
    return code;
  }
  // An existing remote disk is not cleared first: the peer replaces it only once the new one
  // has arrived whole, so a put that fails keeps it.
  NfcPutFileParams params = {};
  params.kind = kind;
  params.flags = flags;
  return NfcSendFile(session, localPath, localOpenFlags, remotePath, &params, progress, data);
}

NfcErrorCode Nfc_PutFileEx(NfcSession *session, const char *localPath, const char *remotePath,
                           const NfcPutFileParams *params, NfcFileProgressFunc progress,
                           void *data) {
  NfcErrorCode code;
  if (!Connected(session, "Nfc_PutFileEx", "Nfc_PutFileEx called when not connected to server",
                 &code)) {
    return code;
  }
  return NfcSendFile(session, localPath, 0, remotePath, params, progress, data);
}

// Only kind and flags are filled in; the null parent path and device name mean that delta and RDM
// kinds need Nfc_PutFileEx. The connection check is made there too.
NfcErrorCode Nfc_PutFile(NfcSession *session, const char *localPath, const char *remotePath,
                         uint32_t kind, uint32_t flags, NfcFileProgressFunc progress, void *data) {
  NfcPutFileParams params = {};
  params.kind = kind;
  params.flags = flags;
  return Nfc_PutFileEx(session, localPath, remotePath, &params, progress, data);
}

// Plays the sending side of a put without any local file: header, path, then the two constant
// blobs as file messages and an empty one. The session must already be connected, since that isn't
// checked here.
NfcErrorCode NfcTruncateRemoteDisk(NfcSession *session, const char *remotePath) {
  const char *who = "NfcTruncateRemoteDisk";
  NfcPutFilePayload put = {};
  put.kind = NFC_FILE_DISK;
  put.flags = kMinimalDiskFlags;
  put.destPathLength = static_cast<uint32_t>(strlen(remotePath) + 1);
  put.fileSize = kMinimalDiskSize;
  put.diskUsage = kMinimalDiskSize;
  NfcMessage message;
  NfcEncodePutFile(&message, &put);
  NfcErrorCode code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: SENDING_FILE msg failed\n", who);
    return code;
  }
  code = SendString(session, remotePath);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Error when sending dst path\n", who);
    return code;
  }
  code = NfcFile_SendMessage(session, kMinimalDiskMetadata, sizeof kMinimalDiskMetadata);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Error when sending ddb\n", who);
    return code;
  }
  code = NfcFile_SendMessage(session, kMinimalDiskData, sizeof kMinimalDiskData);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Error when sending data\n", who);
    return code;
  }
  // The empty message marks the end of the file. Without it the peer would go on waiting for data
  // and the answer awaited below would not come.
  code = NfcFile_SendMessage(session, nullptr, 0);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Error when sending EOF\n", who);
    return code;
  }
  return AwaitPutDone(session, who);
}

// Asks for the file, opens the local one with the sizes the peer announced, lets the start
// callback veto, then receives. Any failure after the open removes the local file, except one in
// the closing step itself.
NfcErrorCode Nfc_GetFile(NfcSession *session, const char *remotePath, const char *localPath,
                         uint32_t kind, uint32_t flags, NfcFileAcceptFunc start, void *startData,
                         NfcFileProgressFunc progress, void *data) {
  const char *who = "Nfc_GetFile";
  NfcErrorCode code;
  if (!Connected(session, who, "Nfc_GetFile called when not connected to server", &code)) {
    return code;
  }
  NfcPutFilePayload put;
  uint32_t grain = 0;
  code = RequestFile(session, remotePath, kind, flags, who, &put, &grain);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // Everything the open needs to know about the incoming file goes in beforehand. Only the sizes
  // and the grain come from the peer; kind and flags are the caller's own.
  NfcFileHandle file = {};
  file.options.size = put.fileSize;
  file.options.spaceUsed = put.diskUsage;
  file.options.createFlags = flags;
  file.options.grainSize = grain;
  code = NfcFile_Open(session, localPath, 0, kind, &file);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to open file\n", who);
    NfcFile_DestroyHandle(&file);
    return code;
  }
  if (start != nullptr &&
      !start(startData, file.localPath != nullptr ? file.localPath : localPath)) {
    NfcError("NfcReceiveFile: callback cancelled copy.");
    code = NfcSetError(session, NFC_CANCELLED, who, "callback cancelled copy");
  } else {
    // Reached when there is no callback or it returned true. A callback that returns false gives
    // NFC_CANCELLED, with no data received, and leads to the delete below.
    code = NfcFile_Receive(&file, progress, data);
  }
  if (code == NFC_SUCCESS) {
    // The result of the close is the result of the get: a file whose data all arrived but which
    // can't be completed is reported as failed.
    code = NfcFileCloseBackend(&file);  // the file takes its name only now
  } else {
    // Removes the incomplete file, so a failed or cancelled get doesn't leave a partial copy that
    // looks whole.
    NfcFile_Delete(&file);
  }
  NfcFile_DestroyHandle(&file);
  return code;
}

// Requests the file from source and announces it to dest before streaming, with no local file in
// between. Both sessions must be connected; the first that isn't decides the code, and then
// neither is sent anything.
NfcErrorCode Nfc_GetPutFile(NfcSession *source, const char *sourcePath, NfcSession *dest,
                            const char *destPath, uint32_t kind, uint32_t flags,
                            const NfcFileCallbacks *callbacks) {
  const char *who = "Nfc_GetPutFile";
  NfcErrorCode code;
  if (!Connected(source, who, "Nfc_GetPutFile called with source not connected to server", &code) ||
      !Connected(dest, who, "Nfc_GetPutFile called with dest not connected to server", &code)) {
    return code;
  }
  // As with a put, an existing disk at the destination stays until the relayed one is whole.
  NfcPutFilePayload put;
  uint32_t grain = 0;
  code = RequestFile(source, sourcePath, kind, flags, who, &put, &grain);
  if (code != NFC_SUCCESS) {
    return code;
  }
  // The header is built anew instead of passing on the source's: the path length must be that of
  // destPath, and the parent and device lengths have to stay 0 because neither path is sent.
  NfcPutFilePayload forward = {};
  forward.kind = kind;
  forward.flags = flags;
  forward.destPathLength = static_cast<uint32_t>(strlen(destPath) + 1);
  forward.fileSize = put.fileSize;
  forward.diskUsage = put.diskUsage;
  NfcMessage message;
  NfcEncodePutFile(&message, &forward);
  code = NfcSendMessage(dest, &message);
  if (code == NFC_SUCCESS) {
    code = SendString(dest, destPath);
  }
  // The same flag made RequestFile read the grain from the source, so the two streams keep the
  // same layout. The text is formatted again from the checked number.
  if (code == NFC_SUCCESS && (flags & NFC_FLAG_GRAIN_SIZE) != 0) {
    code = SendGrainText(dest, grain);
  }
  if (code != NFC_SUCCESS) {
    NfcError("%s: PUT_FILE msg failed\n", who);
    return code;
  }
  // A caller without callbacks gets a set of null ones, so the fields below can be read without
  // testing the pointer each time.
  NfcFileCallbacks none = {};
  const NfcFileCallbacks *use = callbacks != nullptr ? callbacks : &none;
  code = NfcFile_Stream(source, sourcePath, dest, destPath, put.fileSize, use->accept,
                        use->acceptData, use->progress, use->progressData);
  if (code != NFC_SUCCESS) {
    NfcError("%s:  Error inside NfcFile_Stream\n", who);
    return code;
  }
  // Only the destination stores the file, so only its answer tells whether the relay worked.
  return AwaitPutDone(dest, who);
}

// Works in two passes: all records go out, then one reply is read for each, in the same order.
// Replies carry no index, so position alone ties them to the caller's records. A count of 0 sends
// just the header.
NfcErrorCode NfcDoRemoteFilesInfo(NfcSession *session, uint32_t type, uint32_t count,
                                  NfcFilesInfo *records) {
  const char *who = "NfcDoRemoteFilesInfo";
  NfcErrorCode code;
  if (!Connected(session, who, "NfcDoRemoteFilesInfo called when not connected to server", &code)) {
    return code;
  }
  NfcMessage message;
  NfcEncodeU32Message(&message, type, count);
  code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: msg send failed\n", who);
    return code;
  }
  // What was sent is kept for the second pass, where each reply has to match its kind and both
  // path lengths.
  std::vector<NfcFileInfoRecord> sent(count);
  for (uint32_t i = 0; i < count && code == NFC_SUCCESS; i++) {
    NfcFilesInfoToRecord(&records[i], &sent[i]);
    uint8_t raw[NFC_FILE_INFO_SIZE];
    NfcFileInfoEncode(&sent[i], raw);
    code = NfcNet_Send(session, raw, sizeof raw);
    // A length of 0 means that no path bytes follow the record, so the caller's pointer isn't used
    // in that case.
    if (code == NFC_SUCCESS && sent[i].sourcePathLength > 0) {
      code = NfcNet_Send(session, records[i].sourcePath, sent[i].sourcePathLength);
    }
    if (code == NFC_SUCCESS && sent[i].destPathLength > 0) {
      code = NfcNet_Send(session, records[i].destPath, sent[i].destPathLength);
    }
    if (code != NFC_SUCCESS) {
      NfcError("%s: Error when sending file info\n", who);
    }
  }
  std::vector<char> paths;
  // Skipped entirely if any send failed, since the peer has then not received the full request.
  for (uint32_t i = 0; i < count && code == NFC_SUCCESS; i++) {
    uint8_t raw[NFC_FILE_INFO_SIZE];
    code = NfcNet_Recv(session, raw, sizeof raw);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Error when recving file info\n", who);
      break;
    }
    NfcFileInfoRecord reply;
    NfcFileInfoDecode(raw, &reply);
    if (reply.kind != sent[i].kind || reply.sourcePathLength != sent[i].sourcePathLength ||
        reply.destPathLength != sent[i].destPathLength) {
      // The peer answers some other request: nothing after this reply can be placed.
      NfcError("NfcDoRemoteFilesInfo: received invalid file info for file: %s -> %s\n",
               records[i].sourcePath != nullptr ? records[i].sourcePath : "",
               records[i].destPath != nullptr ? records[i].destPath : "");
      code = NfcSetError(session, NFC_NETWORK_ERROR, who, "files info reply does not match");
      break;
    }
    // Done only after the match, so a reply that doesn't fit leaves the caller's record untouched.
    // Records before it have already been updated when an error is returned.
    NfcFilesInfoFromRecord(&reply, &records[i]);
    // The paths come back as sent; the caller's copies stay as they are.
    paths.resize(static_cast<size_t>(reply.sourcePathLength) + reply.destPathLength);
    // Both paths follow the record back to back and are drained in one read: lengths 12 and 9 take
    // 21 bytes. Left unread, they would be taken for the start of the next record.
    if (!paths.empty()) {
      code = NfcNet_Recv(session, paths.data(), paths.size());
      if (code != NFC_SUCCESS) {
        NfcError("%s: Error when recving file info\n", who);
      }
    }
  }
  return code;
}

// Unlike the remote exchange, this goes on after a failure, so each record is tried. The last
// failure is returned: if records 0 and 2 of three fail, the caller gets the code of record 2.
NfcErrorCode NfcDoLocalFilesInfo(NfcSession *session, uint32_t type, uint32_t count,
                                 NfcFilesInfo *records) {
  NfcErrorCode last = NFC_SUCCESS;
  for (uint32_t i = 0; i < count; i++) {
    NfcErrorCode code = type == NFC_GETFILES_INFO ? NfcFile_GetInfo(session, 0, &records[i])
                                                  : NfcFileCheckFreeSpace(session, &records[i]);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Error when recving file info\n", "NfcDoLocalFilesInfo");
      last = code;
    }
  }
  return last;
}

NfcErrorCode Nfc_PutFilesInfo(NfcSession *session, uint32_t count, NfcFilesInfo *records) {
  // A null array is accepted when count is 0, because no record is then touched.
  if (session == nullptr || (count > 0 && records == nullptr)) {
    return NFC_INVALID_ARGUMENT;
  }
  // The role decides, not the connection: a client session that has no peer takes the remote path
  // and gets the not-connected error from there, with no fallback to this host.
  return session->role == NFC_ROLE_CLIENT
             ? NfcDoRemoteFilesInfo(session, NFC_PUTFILES_INFO, count, records)
             : NfcDoLocalFilesInfo(session, NFC_PUTFILES_INFO, count, records);
}

NfcErrorCode Nfc_GetFilesInfo(NfcSession *session, uint32_t count, NfcFilesInfo *records) {
  if (session == nullptr || (count > 0 && records == nullptr)) {
    return NFC_INVALID_ARGUMENT;
  }
  return session->role == NFC_ROLE_CLIENT
             ? NfcDoRemoteFilesInfo(session, NFC_GETFILES_INFO, count, records)
             : NfcDoLocalFilesInfo(session, NFC_GETFILES_INFO, count, records);
}

NfcErrorCode Nfc_SetRateControl(NfcSession *session, uint32_t maxMbps) {
  if (session == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  // The limit is set on this session first and stays set even if telling the peer fails below.
  Nfc_SetMaxRate(session, maxMbps);
  // With no peer to tell, setting the local limit is all there is to do, and that counts as
  // success.
  if (session->role != NFC_ROLE_CLIENT || !session->connected) {
    return NFC_SUCCESS;
  }
  NfcMessage message;
  NfcEncodeU32Message(&message, NFC_RATE_CONTROL, maxMbps);
  // No reply is awaited, so success means only that the message was sent, not that the peer has
  // applied the rate.
  return NfcSendMessage(session, &message);
}
