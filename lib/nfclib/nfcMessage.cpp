/*
 * The NFC control block: field access in little-endian order, the payloads the session core
 * builds and reads, and the variable data (name lists, failure arrays, file-info records) that
 * follows a block.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nfcSession.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// The payload starts right after the 32-bit message type at offset 0.
constexpr size_t kPayload = 4;

// Writes the lowest byte first whatever the host's byte order: 0x1234 with width 2 is stored as
// 0x34, 0x12. Bits above the width are dropped.
void PutLE(uint8_t *at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t GetLE(const uint8_t *at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    // The byte is widened before the shift; as a plain int it could not be shifted by 32 bits or
    // more, which 8-byte fields need.
    value |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

}  // namespace

// Accepts the types named here and two inclusive ranges. A new type outside those ranges has to be
// added to the list to be recognised.
bool NfcMessageTypeIsKnown(uint32_t type) {
  switch (type) {
    case NFC_HANDSHAKE:
    case PUT_FILE:
    case GET_FILE:
    case NFC_SESSION_COMPLETE:
    case NFC_RATE_CONTROL:
    case NFC_FILE_DATA:
    case NFC_PING:
      return true;
    default:
      return (type >= NFC_ERROR && type <= NFC_FILE_CREATEDIR) ||
             (type >= NFC_FILE_OP_STATUS && type <= NFC_FSSRVR_CKSM_XTNT_REQ);
  }
}

// Clears the whole block before setting the type, so fields that are not written go out as zero.
// It must therefore run before any field is put; a later call would wipe them.
void NfcInitMessage(NfcMessage *message, uint32_t type) {
  memset(message->bytes, 0, sizeof message->bytes);
  NfcMessagePutU32(message, 0, type);
}

uint32_t NfcMessageGetType(const NfcMessage *message) {
  return NfcMessageGetU32(message, 0);
}

// As in the other accessors, the offset is in bytes from the start of the block, type included,
// and the caller must keep the whole field inside the block.
uint16_t NfcMessageGetU16(const NfcMessage *message, size_t offset) {
  return static_cast<uint16_t>(GetLE(message->bytes + offset, 2));
}
uint32_t NfcMessageGetU32(const NfcMessage *message, size_t offset) {
  return static_cast<uint32_t>(GetLE(message->bytes + offset, 4));
}
uint64_t NfcMessageGetU64(const NfcMessage *message, size_t offset) {
  return GetLE(message->bytes + offset, 8);
}
void NfcMessagePutU16(NfcMessage *message, size_t offset, uint16_t value) {
  PutLE(message->bytes + offset, value, 2);
}
void NfcMessagePutU32(NfcMessage *message, size_t offset, uint32_t value) {
  PutLE(message->bytes + offset, value, 4);
}
void NfcMessagePutU64(NfcMessage *message, size_t offset, uint64_t value) {
  PutLE(message->bytes + offset, value, 8);
}

// The fields lie at fixed offsets that NfcDecodePutFile must mirror: 32-bit values at 4, 8 and 12,
// 64-bit values at 16 and 24, lengths at 32 and 36, and a single byte at 40. The block carries
// only the lengths of the paths, not their text.
void NfcEncodePutFile(NfcMessage *message, const NfcPutFilePayload *payload) {
  NfcInitMessage(message, PUT_FILE);
  NfcMessagePutU32(message, 4, payload->kind);
  NfcMessagePutU32(message, 8, payload->flags);
  NfcMessagePutU32(message, 12, payload->destPathLength);
  NfcMessagePutU64(message, 16, payload->fileSize);
  NfcMessagePutU64(message, 24, payload->diskUsage);
  NfcMessagePutU32(message, 32, payload->parentPathLength);
  NfcMessagePutU32(message, 36, payload->devicePathLength);
  message->bytes[40] = payload->deviceFlag;
}

// Like the other decoders, this does not look at the message type, so the caller has to establish
// it first. The lengths are returned as received, with no range check.
void NfcDecodePutFile(const NfcMessage *message, NfcPutFilePayload *payload) {
  payload->kind = NfcMessageGetU32(message, 4);
  payload->flags = NfcMessageGetU32(message, 8);
  payload->destPathLength = NfcMessageGetU32(message, 12);
  payload->fileSize = NfcMessageGetU64(message, 16);
  payload->diskUsage = NfcMessageGetU64(message, 24);
  payload->parentPathLength = NfcMessageGetU32(message, 32);
  payload->devicePathLength = NfcMessageGetU32(message, 36);
  payload->deviceFlag = message->bytes[40];
}

// The order differs from the put request: here the path length is at 8 and the flags are at 12,
// while a put has its flags at 8 and its path length at 12.
void NfcEncodeGetFile(NfcMessage *message, const NfcGetFilePayload *payload) {
  NfcInitMessage(message, GET_FILE);
  NfcMessagePutU32(message, 4, payload->kind);
  NfcMessagePutU32(message, 8, payload->sourcePathLength);
  NfcMessagePutU32(message, 12, payload->flags);
}

void NfcDecodeGetFile(const NfcMessage *message, NfcGetFilePayload *payload) {
  payload->kind = NfcMessageGetU32(message, 4);
  payload->sourcePathLength = NfcMessageGetU32(message, 8);
  payload->flags = NfcMessageGetU32(message, 12);
}

// The text itself follows in a separate send; textLength counts its closing NUL, as
// NfcSendGeneratedErrorMessage fills it in.
void NfcEncodeError(NfcMessage *message, const NfcErrorPayload *payload) {
  NfcInitMessage(message, NFC_ERROR);
  NfcMessagePutU32(message, 4, payload->family);
  NfcMessagePutU32(message, 8, payload->code);
  NfcMessagePutU32(message, 12, payload->textLength);
}

void NfcDecodeError(const NfcMessage *message, NfcErrorPayload *payload) {
  payload->family = NfcMessageGetU32(message, 4);
  payload->code = NfcMessageGetU32(message, 8);
  payload->textLength = NfcMessageGetU32(message, 12);
}

void NfcEncodeNameList(NfcMessage *message, uint32_t type, const NfcNameListPayload *payload) {
  NfcInitMessage(message, type);
  NfcMessagePutU32(message, 4, payload->listLength);
  // An NFC_ENUM_DISKEXTS block carries only the list length. The other two fields stay zero from
  // NfcInitMessage, so NfcDecodeNameList reads flags 0 and count 0 for it.
  if (type != NFC_ENUM_DISKEXTS) {
    NfcMessagePutU32(message, 8, payload->flags);
    NfcMessagePutU16(message, 12, payload->count);
  }
}

void NfcDecodeNameList(const NfcMessage *message, NfcNameListPayload *payload) {
  payload->listLength = NfcMessageGetU32(message, 4);
  payload->flags = NfcMessageGetU32(message, 8);
  payload->count = NfcMessageGetU16(message, 12);
}

// The two 16-bit counts share the four bytes from offset 12, with failed at 12 and succeeded at
// 14; NfcDecodeFileOpStatus relies on the same split.
void NfcEncodeFileOpStatus(NfcMessage *message, const NfcFileOpStatusPayload *payload) {
  NfcInitMessage(message, NFC_FILE_OP_STATUS);
  NfcMessagePutU32(message, 4, payload->failureLength);
  NfcMessagePutU32(message, 8, payload->dataLength);
  NfcMessagePutU16(message, 12, payload->failed);
  NfcMessagePutU16(message, 14, payload->succeeded);
}

void NfcDecodeFileOpStatus(const NfcMessage *message, NfcFileOpStatusPayload *payload) {
  payload->failureLength = NfcMessageGetU32(message, 4);
  payload->dataLength = NfcMessageGetU32(message, 8);
  payload->failed = NfcMessageGetU16(message, 12);
  payload->succeeded = NfcMessageGetU16(message, 14);
}

void NfcEncodeHandshake(NfcMessage *message, const char greeting[NFC_GREETING_SIZE]) {
  NfcInitMessage(message, NFC_HANDSHAKE);
  // Copies a fixed number of bytes without looking for a NUL, so the greeting must be a full
  // NFC_GREETING_SIZE bytes long.
  memcpy(message->bytes + kPayload, greeting, NFC_GREETING_SIZE);
}

void NfcEncodeU32Message(NfcMessage *message, uint32_t type, uint32_t value) {
  NfcInitMessage(message, type);
  NfcMessagePutU32(message, kPayload, value);
}

uint32_t NfcDecodeU32Message(const NfcMessage *message) {
  return NfcMessageGetU32(message, kPayload);
}

// Accepts at most NFC_CLIENT_TOKEN_SIZE - 1 characters, which leaves a zero byte from
// NfcInitMessage after the token. A longer token returns false before the message is touched.
bool NfcEncodeClientToken(NfcMessage *message, const char *token) {
  size_t length = strnlen(token, NFC_CLIENT_TOKEN_SIZE);
  if (length >= NFC_CLIENT_TOKEN_SIZE) {
    return false;
  }
  NfcInitMessage(message, NFC_CLIENT_TOKEN);
  memcpy(message->bytes + kPayload, token, length);
  return true;
}

// Puts the names one after another, each with its NUL, and adds one closing NUL: "a" and "bc" take
// 1 + 2 + 3 = 6 bytes, and no names give a single NUL. Names must not be empty, or
// NfcNameListParse will refuse the list. The caller frees the result.
uint8_t *NfcNameListBuild(const char *const *names, size_t count, uint32_t *length) {
  size_t total = 1;
  for (size_t i = 0; i < count; i++) {
    total += strlen(names[i]) + 1;
  }
  uint8_t *list = static_cast<uint8_t *>(Util_SafeCalloc(1, total));
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    size_t size = strlen(names[i]) + 1;
    memcpy(list + at, names[i], size);
    at += size;
  }
  *length = static_cast<uint32_t>(total);
  return list;
}

// Undoes NfcNameListBuild without copying: the entries of names point into data, which must
// outlive them, and names needs room for count pointers. On false, some entries may already have
// been set.
bool NfcNameListParse(const uint8_t *data, uint32_t length, uint16_t count, const char **names) {
  // The length is tested first, as length - 1 would wrap around for an empty buffer.
  if (length == 0 || data[length - 1] != '\0') {
    return false;
  }
  size_t at = 0;
  for (uint16_t i = 0; i < count; i++) {
    // Each name must be non-empty and end before the closing NUL.
    const void *end = memchr(data + at, '\0', length - 1 - at);
    // The search leaves out the closing NUL, so asking for more names than the list holds finds
    // nothing and fails. In the 6-byte list of "a" and "bc", the names end at 1 and 4, and the
    // position moves from 0 to 2 to 5.
    if (end == nullptr || end == data + at) {
      return false;
    }
    names[i] = reinterpret_cast<const char *>(data + at);
    at = static_cast<size_t>(static_cast<const uint8_t *>(end) - data) + 1;
    if (at >= length) {
      return false;
    }
  }
  // Only the closing NUL may remain; a list with more names than count is refused.
  return at == length - 1;
}

// Each index takes two bytes and NFC_FAILURE_END closes the array, so two indexes need (2 + 1) * 2
// = 6 bytes. The caller frees the result.
uint8_t *NfcFailureArrayBuild(const uint16_t *indexes, size_t count, uint32_t *length) {
  size_t total = (count + 1) * 2;
  uint8_t *array = static_cast<uint8_t *>(Util_SafeCalloc(1, total));
  for (size_t i = 0; i < count; i++) {
    PutLE(array + 2 * i, indexes[i], 2);
  }
  PutLE(array + 2 * count, NFC_FAILURE_END, 2);
  *length = static_cast<uint32_t>(total);
  return array;
}

// Here maxCount is both the room in indexes and the limit for each index value. Repeated indexes
// are accepted. On false, *count is 0 even if some entries were written.
bool NfcFailureArrayParse(const uint8_t *data, uint32_t length, uint16_t *indexes, size_t maxCount,
                          size_t *count) {
  *count = 0;
  if (length < 2 || length % 2 != 0 || GetLE(data + length - 2, 2) != NFC_FAILURE_END) {
    return false;
  }
  // The end mark is not counted: 6 bytes hold two indexes. The check above guarantees at least one
  // pair of bytes, so this cannot wrap.
  size_t entries = length / 2 - 1;
  if (entries > maxCount) {
    return false;
  }
  for (size_t i = 0; i < entries; i++) {
    uint16_t index = static_cast<uint16_t>(GetLE(data + 2 * i, 2));
    if (index >= maxCount) {
      return false;
    }
    indexes[i] = index;
  }
  *count = entries;
  return true;
}

// Bytes 12 to 15 and 20 to 23 belong to no field and stay zero; NfcFileInfoDecode skips them. The
// kind data is copied as raw bytes from offset 24.
void NfcFileInfoEncode(const NfcFileInfoRecord *record, uint8_t out[NFC_FILE_INFO_SIZE]) {
  memset(out, 0, NFC_FILE_INFO_SIZE);
  PutLE(out + 0, record->status, 4);
  PutLE(out + 4, record->kind, 4);
  PutLE(out + 8, record->sourcePathLength, 4);
  PutLE(out + 16, record->destPathLength, 4);
  memcpy(out + 24, record->kindData, NFC_FILE_INFO_KIND_DATA_SIZE);
}

void NfcFileInfoDecode(const uint8_t in[NFC_FILE_INFO_SIZE], NfcFileInfoRecord *record) {
  record->status = static_cast<uint32_t>(GetLE(in + 0, 4));
  record->kind = static_cast<uint32_t>(GetLE(in + 4, 4));
  record->sourcePathLength = static_cast<uint32_t>(GetLE(in + 8, 4));
  record->destPathLength = static_cast<uint32_t>(GetLE(in + 16, 4));
  memcpy(record->kindData, in + 24, NFC_FILE_INFO_KIND_DATA_SIZE);
}

// Sends the fixed-size block only; a caller with names or text to add sends them afterwards.
NfcErrorCode NfcSendMessage(NfcSession *session, const NfcMessage *message) {
  NfcErrorCode code = NfcNet_Send(session, message->bytes, NFC_MESSAGE_SIZE);
  if (code != NFC_SUCCESS) {
    NfcError("%s: send failed: %s\n", __func__, Nfc_ErrCodeName(code));
    return code;
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcGetMessage(NfcSession *session, NfcMessage *message) {
  NfcErrorCode code = NfcNet_Recv(session, message->bytes, NFC_MESSAGE_SIZE);
  if (code != NFC_SUCCESS) {
    NfcError("%s: recv failed: \n", __func__);
  }
  return code;
}

// Sends the error block first and the text second, because the block tells the receiver how many
// bytes of text follow. A failure on the block stops before the text is sent.
NfcErrorCode NfcSendGeneratedErrorMessage(NfcSession *session, uint32_t family, uint32_t code,
                                          const char *text) {
  switch (family) {
    case NFC_ERROR_FAMILY_DISK:
      NfcDebug("Sending divuVov error %d: %s\n", static_cast<int>(code), text);
      break;
    case NFC_ERROR_FAMILY_NFC:
      NfcDebug("Sending Nfc error %d: %s\n", static_cast<int>(code), text);
      break;
    case NFC_ERROR_FAMILY_FILEIO:
      NfcDebug("Sending fileIO error %d: %s\n", static_cast<int>(code), text);
      break;
    default:
      // An unknown family is treated as a programming error and panics before anything is sent.
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  // Long text is cut to leave room for the NUL: "abc" gives length 3, an announced length of 4 and
  // a body of 4 bytes.
  size_t length = strnlen(text, NFC_ERROR_TEXT_MAX - 1);
  NfcMessage message;
  NfcErrorPayload payload = {family, code, static_cast<uint32_t>(length + 1)};
  NfcEncodeError(&message, &payload);
  NfcErrorCode sent = NfcSendMessage(session, &message);
  if (sent != NFC_SUCCESS) {
    NfcError("%s: Error sending error message\n", __func__);
    return sent;
  }
  char body[NFC_ERROR_TEXT_MAX];
  // Copied because a text that was cut has no NUL at the cut, while the sent body must end with
  // one.
  memcpy(body, text, length);
  body[length] = '\0';
  sent = NfcNet_Send(session, body, length + 1);
  if (sent != NFC_SUCCESS) {
    NfcError("%s: Error sending error message text\n", __func__);
  }
  return sent;
}

NfcErrorCode NfcSendErrorMessageFmt(NfcSession *session, uint32_t family, uint32_t code,
                                    const char *format, ...) {
  // The same size as the limit in NfcSendGeneratedErrorMessage, so text that fits here is not cut
  // again there.
  char text[NFC_ERROR_TEXT_MAX];
  va_list arguments;
  va_start(arguments, format);
  Str_Vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return NfcSendGeneratedErrorMessage(session, family, code, text);
}
