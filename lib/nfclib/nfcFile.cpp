/*
 * The NFC file layer: handles bound to the operations of their kind, the file-data framing, and
 * whole-file sends, receives and relays.
 */
#include "nfcFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "file.h"
#include "fileIO.h"
#include "nfcLibInt.h"
#include "panic.h"
#include "random.h"
#include "str.h"
#include "util.h"

namespace {

// Integers in the records and data heads are little-endian whatever the host's byte order: byte i
// takes the bits from 8 * i up, so 0x11223344 is stored as 44 33 22 11. The bytes are stored one
// at a time, so `at` needs four writable bytes but no alignment.
void PutU32(uint8_t *at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t GetU32(const uint8_t *at) {
  // The top byte is widened to uint32_t before its shift, because a uint8_t promotes to signed int
  // and a value of 0x80 or more moved up by 24 would run into the sign bit. The three lower bytes
  // cannot reach that bit.
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void PutU64(uint8_t *at, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t GetU64(const uint8_t *at) {
  // The low word is stored first. The cast applies before the shift, so the high word is already
  // 64 bits wide when it moves up by 32; shifting a 32-bit value that far is undefined.
  return GetU32(at) | static_cast<uint64_t>(GetU32(at + 4)) << 32;
}

/* Keeps the backend's last error in the handle and records it in the session. */
NfcErrorCode RecordBackendError(NfcFileHandle *handle, NfcErrorCode code, const char *context) {
  // errorText also fills in handle->subCode, and it needs the backend, so a caller has to record
  // the error before it closes the handle. The ops pointer must be set by then.
  const char *text = handle->ops->errorText(handle->backend, &handle->subCode);
  // The text is copied into the handle so that it outlives the backend; a null text becomes an
  // empty string.
  Str_Strcpy(handle->errorText, text != nullptr ? text : "", sizeof handle->errorText);
  return NfcSetErrorEx(handle->session, code, context, handle->errorText, handle->subCode);
}

uint32_t Progress(NfcFileHandle *handle) {
  return handle->ops->progress(handle->backend);
}

bool Report(NfcFileProgressFunc progress, void *data, uint32_t percent) {
  // A null callback counts as consent to go on, so just a callback that returns false can stop a
  // transfer.
  return progress == nullptr || progress(data, percent);
}

void LogLastError(NfcSession *session) {
  NfcError("%s\n", Nfc_GetLastErrorString(session));
}

}  // namespace

void NfcFilesInfoToRecord(const NfcFilesInfo *info, NfcFileInfoRecord *record) {
  // Zeroing first leaves the tail of kindData defined: a raw or text file fills 8 bytes of it and
  // a disk fills 24.
  memset(record, 0, sizeof *record);
  record->status = info->status;
  record->kind = info->type;
  // The path lengths count the terminating NUL, which keeps a missing path (0) apart from an empty
  // one (1); "abc" gives 4.
  record->sourcePathLength =
      info->sourcePath != nullptr ? static_cast<uint32_t>(strlen(info->sourcePath) + 1) : 0;
  record->destPathLength =
      info->destPath != nullptr ? static_cast<uint32_t>(strlen(info->destPath) + 1) : 0;
  // kindData has two layouts. Raw and text files hold the size in bytes 0 to 7; the disk kinds
  // hold diskKind in 0 to 3, capacity in 4 to 11, spaceUsed in 12 to 19 and hwVersion in 20 to 23.
  // NfcFilesInfoFromRecord reads the same offsets, so the two must change together.
  if (info->type == NFC_FILE_RAW || info->type == NFC_FILE_TEXT) {
    PutU64(record->kindData, info->size);
  } else {
    PutU32(record->kindData, info->diskKind);
    PutU64(record->kindData + 4, info->capacity);
    PutU64(record->kindData + 12, info->spaceUsed);
    PutU32(record->kindData + 20, info->hwVersion);
  }
}

// Just the fields of the record's kind are filled in. The other fields and both path pointers keep
// what the caller had there, so info must be initialised beforehand; the path lengths stay in the
// record for the caller to use.
void NfcFilesInfoFromRecord(const NfcFileInfoRecord *record, NfcFilesInfo *info) {
  info->status = record->status;
  info->type = record->kind;
  if (record->kind == NFC_FILE_RAW || record->kind == NFC_FILE_TEXT) {
    info->size = GetU64(record->kindData);
  } else {
    info->diskKind = GetU32(record->kindData);
    info->capacity = GetU64(record->kindData + 4);
    info->spaceUsed = GetU64(record->kindData + 12);
    info->hwVersion = GetU32(record->kindData + 20);
  }
}

// Several kinds share one table: the digest and RDM disks go through the plain disk operations,
// and the delta digest goes through the delta ones. The tables are shared objects that nobody
// frees, and an unknown type gives null, which callers have to test.
const NfcFileOps *NfcFileGetOps(uint32_t type) {
  switch (type) {
    case NFC_FILE_RAW:
      NfcDebug("%s: using raw fns\n", "NfcFileGetOps");
      return &rawFileOps;
    case NFC_FILE_TEXT:
      NfcDebug("%s: using txt fns\n", "NfcFileGetOps");
      return &txtFileOps;
    case NFC_FILE_DISK:
    case NFC_FILE_DISK_DIGEST:
    case NFC_FILE_DISK_RDM:
      NfcDebug("%s: using dsk fns\n", "NfcFileGetOps");
      return &dskFileOps;
    case NFC_FILE_DELTA_DISK:
    case NFC_FILE_DELTA_DISK_DIGEST:
      NfcDebug("%s: using delta dsk fns\n", "NfcFileGetOps");
      return &deltaDskFileOps;
    default:
      NfcError("%s: invalid/unknown file type %d\n", "NfcFileGetOps", static_cast<int>(type));
      return nullptr;
  }
}

// The result belongs to the caller and is released with free(), so a localizePath callback has to
// return malloc'd memory. A null from the callback is taken as memory exhaustion and ends in
// Panic, which is why callers use the result without a test.
char *NfcFileLocalizePath(const char *path) {
  if (gFilePathCBs != nullptr && gFilePathCBs->localizePath != nullptr) {
    char *local = gFilePathCBs->localizePath(path);
    NfcDebug("%s: Translated %s -> %s\n", __func__, path, local != nullptr ? local : "(null)");
    if (local == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
    }
    return local;
  }
  return Util_SafeStrdup(path);
}

NfcErrorCode NfcFile_Open(NfcSession *session, const char *path, uint32_t accessMode, uint32_t type,
                          NfcFileHandle *handle) {
  char *local = NfcFileLocalizePath(path);
  NfcDebug("%s: Local filename = '%s'\n", "NfcFile_Open", local);
  // The localized name lives just for this call. The handle keeps the path that the backend's open
  // hands back instead, so an open must not hold on to the pointer it was given.
  NfcErrorCode code = NfcFileOpenLocal(session, local, accessMode, type, handle);
  free(local);
  return code;
}

NfcErrorCode NfcFileOpenLocal(NfcSession *session, const char *local, uint32_t accessMode,
                              uint32_t type, NfcFileHandle *handle) {
  // These three are set before the type is checked, so that even after a refused type the handle
  // can go to the close and destroy functions, which cope with null ops.
  handle->ops = NfcFileGetOps(type);
  handle->session = session;
  handle->type = type;
  if (handle->ops == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, "File open failed", "Unknown file type");
  }
  // The session's direct I/O setting reaches the raw backend through this create flag, added to
  // whatever flags the handle was created with. Other kinds ignore the setting here.
  if (type == NFC_FILE_RAW && session->rawDirectIO) {
    handle->options.createFlags |= NFC_FILE_CREATE_LOCKED;
  }
  // The flag is raised when the empty end block arrives, and a destination's close commits the
  // file on the strength of it. A true value left over from an earlier use would let a partial
  // file take the final name.
  handle->options.complete = false;
  char *opened = nullptr;
  NfcErrorCode code =
      handle->ops->open(local, accessMode, &handle->backend, &handle->options, &opened);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Open failed:\n", "NfcFile_Open");
    // The error is recorded before the close, since RecordBackendError reads it from the backend
    // that the close gives up.
    RecordBackendError(handle, code, "File open failed");
    NfcFileCloseBackend(handle);
    free(opened);
    return code;
  }
  handle->subCode = 0;
  // A handle that is opened again drops its earlier path here. The new string passes from the
  // backend to the handle, and NfcFile_DestroyHandle frees it.
  free(handle->localPath);
  handle->localPath = opened;
  // The size and space given when the handle was created are passed by address, so the backend can
  // replace them with what it finds in the opened file.
  code = handle->ops->stat(handle->backend, &handle->options.size, &handle->options.spaceUsed);
  if (code != NFC_SUCCESS) {
    NfcError("%s: stat failed:\n", "NfcFile_Open");
    RecordBackendError(handle, code, "Failed to get file size / disk usage");
    NfcFileCloseBackend(handle);
    return code;
  }
  return NFC_SUCCESS;
}

// Prepares the session's current file without opening it; NfcFile_ContinueSend and
// NfcFile_ContinueReceive later find the handle through session->currentFile. That pointer is
// overwritten and not freed, so an earlier handle has to be disposed of first.
NfcErrorCode NfcFileCreateHandle(NfcSession *session, uint32_t type, uint64_t size,
                                 uint64_t spaceUsed, uint32_t createFlags, bool source,
                                 const char *parentPath) {
  if (session == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcFileHandle *handle = static_cast<NfcFileHandle *>(Util_SafeCalloc(1, sizeof(NfcFileHandle)));
  handle->session = session;
  handle->type = type;
  handle->options.size = size;
  handle->options.spaceUsed = spaceUsed;
  handle->options.createFlags = createFlags;
  handle->options.source = source;
  if ((createFlags & NFC_FILE_CREATE_GRAIN) == 0) {
    handle->options.grainSize = 0;
  }
  if (parentPath != nullptr) {
    // The handle owns this localized copy, so the caller's string need not outlive the call.
    handle->options.parentPath = NfcFileLocalizePath(parentPath);
  }
  session->currentFile = handle;
  session->currentFileKind = type;
  return NFC_SUCCESS;
}

// Can be called repeatedly: the backend pointer is cleared even when the close fails, and a later
// call then returns NFC_SUCCESS without a second close. NfcFileContinueSend relies on this,
// closing the file itself while the handle stays around to be closed and freed later.
NfcErrorCode NfcFileCloseBackend(NfcFileHandle *handle) {
  if (handle->backend == nullptr || handle->ops == nullptr) {
    handle->backend = nullptr;
    return NFC_SUCCESS;
  }
  NfcErrorCode code = handle->ops->close(handle->backend);
  handle->backend = nullptr;
  return code;
}

// Frees what the handle owns, but neither the handle nor its backend. The backend must be closed
// first, because the memset drops the last pointer to it. The zeroed handle also makes a second
// call harmless.
void NfcFile_DestroyHandle(NfcFileHandle *handle) {
  free(handle->localPath);
  free(handle->options.access);
  if (handle->options.parentPath != nullptr) {
    NfcDebug("%s: free parent path %s\n", __func__, handle->options.parentPath);
  }
  free(handle->options.parentPath);
  if (handle->options.diskText != nullptr) {
    // It may be an encrypted disk's pass phrase.
    explicit_bzero(handle->options.diskText, strlen(handle->options.diskText));
    free(handle->options.diskText);
  }
  memset(handle, 0, sizeof *handle);
  NfcDebug("%s: returns\n", __func__);
}

void NfcFile_CloseAndFreeHandle(NfcFileHandle *handle) {
  if (handle != nullptr) {
    // The close has to come before the destroy, which wipes ops and backend. Its result is dropped
    // here, so a caller that must know whether a received file was committed calls
    // NfcFileCloseBackend itself beforehand.
    NfcFileCloseBackend(handle);
    NfcFile_DestroyHandle(handle);
    free(handle);
  }
}

void NfcFile_DeleteAndFreeHandle(NfcFileHandle *handle) {
  if (handle != nullptr) {
    NfcFile_Delete(handle);
    NfcFile_DestroyHandle(handle);
    free(handle);
  }
}

NfcErrorCode NfcFile_Delete(NfcFileHandle *handle) {
  // A destination is removed by its own close, which removes what it made (an unfinished one) and
  // nothing else: its name, looked up again, may show an older file that must stay, or a file
  // that is not this transfer's at all.
  bool destination = !handle->options.source;
  NfcErrorCode code = NfcFileCloseBackend(handle);
  // A source that fails to close is left in place and the error returned. For a destination the
  // close was the removal, so its code is carried down to the final return.
  if (code != NFC_SUCCESS && !destination) {
    NfcError("%s: Failed to close", __func__);
    return code;
  }
  // Removal by name is left for sources. The ops check covers a handle whose type was refused or
  // that was never opened.
  if (handle->localPath != nullptr && handle->ops != nullptr && !destination) {
    NfcDebug("%s: Deleting file '%s'\n", __func__, handle->localPath);
    code = handle->ops->remove(handle->localPath);
    if (code != NFC_SUCCESS && handle->session != nullptr) {
      NfcSetError(handle->session, code, "Failed to delete file", handle->errorText);
    }
  }
  return code;
}

// Sends one framed block: the NFC_FILE_DATA message, then the magic and the length as two
// little-endian words, all in one send, and then the data in a second. A block of 5 bytes is the
// head followed by 5 bytes; a length of 0 is the head alone, which receivers take as the end of
// the file.
NfcErrorCode NfcFile_SendMessage(NfcSession *session, const void *data, uint32_t length) {
  uint8_t head[NFC_MESSAGE_SIZE + NFC_FILE_DATA_HEAD];
  NfcMessage message;
  NfcInitMessage(&message, NFC_FILE_DATA);
  memcpy(head, message.bytes, NFC_MESSAGE_SIZE);
  PutU32(head + NFC_MESSAGE_SIZE, NFC_FILE_DATA_MAGIC);
  PutU32(head + NFC_MESSAGE_SIZE + 4, length);
  NfcErrorCode code = NfcNet_Send(session, head, sizeof head);
  if (code != NFC_SUCCESS) {
    NfcError("%s: hdr send failed: \n", "NfcFile_SendMessage");
    return NfcSetError(session, code, "Failed to send header message", "");
  }
  if (length > 0) {
    code = NfcNet_Send(session, data, length);
    if (code != NFC_SUCCESS) {
      NfcError("%s: data send failed: \n", "NfcFile_SendMessage");
      return NfcSetError(session, code, "Failed to send data message", "");
    }
  }
  return NFC_SUCCESS;
}

// The NFC_FILE_DATA message itself must already have been read, since this starts at the magic. On
// entry *length is the room in buffer, on success the size of the block; a block of exactly that
// room is accepted.
NfcErrorCode NfcFile_RecvMessage(NfcSession *session, void *buffer, uint32_t *length) {
  uint8_t head[NFC_FILE_DATA_HEAD];
  NfcErrorCode code = NfcNet_Recv(session, head, sizeof head);
  if (code != NFC_SUCCESS) {
    NfcError("%s: hdr recv failed: \n", __func__);
    return NfcSetError(session, code, "Failed to receive header message", "");
  }
  uint32_t magic = GetU32(head);
  uint32_t size = GetU32(head + 4);
  if (magic != NFC_FILE_DATA_MAGIC) {
    NfcError("%s: hdr magic mismatch: magic = 0x%x\n", __func__, magic);
    return NfcSetError(session, NFC_INVALID_REQUEST, "File header magic mismatch", "");
  }
  // The size was sent by the peer, so it is held against the buffer before a byte of data is read.
  // On this path *length keeps the caller's limit and the data stays unread on the connection, so
  // the transfer cannot carry on from here.
  if (size > *length) {
    NfcError("%s: data length too big. len = %d, max = %d\n", __func__, static_cast<int>(size),
             static_cast<int>(*length));
    return NfcSetError(session, NFC_INVALID_REQUEST, "file data block too big", "");
  }
  *length = size;
  // An empty block has no data part, so another receive would take bytes of whatever the peer
  // sends next.
  if (size == 0) {
    return NFC_SUCCESS;
  }
  code = NfcNet_Recv(session, buffer, size);
  if (code != NFC_SUCCESS) {
    NfcError("%s: data recv failed. retval = %d, expected %d\n", __func__, static_cast<int>(code),
             static_cast<int>(size));
    return NfcSetError(session, code, "Failed to receive data", "");
  }
  return NFC_SUCCESS;
}

void *NfcFileAllocStreamBuf(uint32_t blockSize, uint32_t *capacity) {
  // A session block size of 0 selects the default size.
  uint32_t size = blockSize == 0 ? NFC_FILE_STREAM_BLOCK : blockSize;
  *capacity = 0;
  // The bytes are reserved before they are allocated and given back if the allocation fails, so
  // the stream memory count matches what is really held. On either failure the result is null and
  // *capacity is 0.
  if (NfcReserveStreamMem(size) != NFC_SUCCESS) {
    return nullptr;
  }
  // Aligned, so that a file opened for direct I/O can read into it.
  void *buffer = nullptr;
  if (posix_memalign(&buffer, 4096, size) != 0) {
    NfcUnreserveStreamMem(size);
    return nullptr;
  }
  memset(buffer, 0, size);
  *capacity = size;
  return buffer;
}

// The capacity must be the one NfcFileAllocStreamBuf reported, or the reservation count drifts. A
// null buffer is ignored, as a failed allocation has nothing reserved.
void NfcFileFreeStreamBuf(void *buffer, uint32_t capacity) {
  if (buffer != nullptr) {
    free(buffer);
    NfcUnreserveStreamMem(capacity);
  }
}

namespace {

// The outcome of one step of a send: More means a block went out and another should follow, Done
// that the empty end block went out, and Failed that the error code has been set.
enum class StepResult { More, Done, Failed };

/* Reads one block of the handle and sends it; Done after the empty block. */
StepResult SendBlock(NfcFileHandle *handle, void *buffer, uint32_t capacity,
                     NfcFileProgressFunc progress, void *data, NfcErrorCode *code, bool translate) {
  NfcSession *session = handle->session;
  // A short read is not an error and goes out as a shorter block; just a read of 0 ends the file.
  // With a capacity of 256 and full reads, a file of 600 bytes goes out as 256, 256, 88 and 0.
  ssize_t n = handle->ops->read(handle->backend, buffer, capacity);
  // The translate flag decides how exact the code is: the step-by-step send has the backend turn
  // its error into a code, while the whole-file send settles for NFC_FILE_ERROR. The backend's own
  // text and sub-code are recorded either way.
  if (n < 0) {
    NfcError("%s: read failed\n", "NfcFile_Send");
    *code = translate && handle->ops->translateError != nullptr
                ? handle->ops->translateError(handle->backend)
                : NFC_FILE_ERROR;
    // A failure the backend left no error for (a block refused for its form) is still one.
    if (*code == NFC_SUCCESS) {
      *code = NFC_FILE_ERROR;
    }
    RecordBackendError(handle, *code, "Failed to read the file");
    return StepResult::Failed;
  }
  // The empty read is sent as well, before it is tested below, because its zero-length block is
  // what tells the receiver that the file has ended. Testing for it earlier would leave the
  // receiver waiting.
  NfcDebug("%s: about to send %d bytes from file\n", "NfcFile_Send", static_cast<int>(n));
  *code = NfcFile_SendMessage(session, buffer, static_cast<uint32_t>(n));
  if (*code != NFC_SUCCESS) {
    return StepResult::Failed;
  }
  if (n == 0) {
    NfcDebug("%s: got eof \n", "NfcFile_Send");
    NfcDebug("%s: apparently file was succesfully sent\n", "NfcFile_Send");
    Report(progress, data, 100);  // the file is out: nothing left to cancel
    return StepResult::Done;
  }
  // The callback is asked after the block has gone out whole, so a cancel never cuts a block in
  // the middle and the framing on the connection stays intact.
  if (!Report(progress, data, Progress(handle))) {
    *code = NfcSetError(session, NFC_CANCELLED, "NfcFile_Send", "Request cancelled by caller");
    return StepResult::Failed;
  }
  return StepResult::More;
}

/* Writes one received block; false with the code on failure. */
bool WriteBlock(NfcFileHandle *handle, const void *buffer, uint32_t length,
                NfcFileProgressFunc progress, void *data, NfcErrorCode *code, bool translate) {
  NfcDebug("%s: about to write %d bytes to file\n", "NfcFile_Receive", static_cast<int>(length));
  // The backend has to take the whole block: a short count is treated like an error and the rest
  // is not retried. It gets the callback too, and can report during a long write.
  ssize_t written = handle->ops->write(handle->backend, buffer, length, progress, data);
  if (written != static_cast<ssize_t>(length)) {
    NfcError("%s: write failed. expected %d, got  %d\n", "NfcFile_Receive",
             static_cast<int>(length), static_cast<int>(written));
    *code = translate && handle->ops->translateError != nullptr
                ? handle->ops->translateError(handle->backend)
                : NFC_FILE_ERROR;
    // A failure the backend left no error for (a block refused for its form) is still one.
    if (*code == NFC_SUCCESS) {
      *code = NFC_FILE_ERROR;
    }
    RecordBackendError(handle, *code, "Failed to write to the target file");
    return false;
  }
  if (!Report(progress, data, Progress(handle))) {
    *code = NfcSetError(handle->session, NFC_CANCELLED, "NfcFile_Receive",
                        "Request cancelled by caller");
    return false;
  }
  return true;
}

/* The answer to a block that is not file data in the middle of a transfer. */
NfcErrorCode UnexpectedMessage(NfcSession *session, uint32_t type, const char *who,
                               const char *cancelled, const char *other) {
  NfcDebug("%s: Unexpected message type %d\n", who, static_cast<int>(type));
  // NFC_SESSION_COMPLETE in place of data is the peer ending the transfer, so it becomes
  // NFC_CANCELLED with its own text. Other types break the protocol and become
  // NFC_INVALID_REQUEST.
  if (type == NFC_SESSION_COMPLETE) {
    return NfcSetError(session, NFC_CANCELLED, cancelled, "");
  }
  return NfcSetError(session, NFC_INVALID_REQUEST, other, "Unexpected message");
}

}  // namespace

NfcErrorCode NfcFile_Send(NfcFileHandle *handle, NfcFileProgressFunc progress, void *data) {
  NfcSession *session = handle->session;
  NfcDebug("%s: start\n", "NfcFile_Send");
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(session->streamBlockSize, &capacity);
  if (buffer == nullptr) {
    return NfcSetError(session, NFC_NO_MEMORY, "NfcFile_Send", "No stream buffer");
  }
  NfcErrorCode code = NFC_SUCCESS;
  StepResult step;
  // The loop body is empty because SendBlock does the whole step and sets the code. One buffer
  // serves every block, and the handle is left open for the caller to close.
  while ((step = SendBlock(handle, buffer, capacity, progress, data, &code, false)) ==
         StepResult::More) {
  }
  NfcFileFreeStreamBuf(buffer, capacity);
  if (step == StepResult::Failed) {
    LogLastError(session);
  }
  return code;
}

NfcErrorCode NfcFile_ContinueSend(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                  bool *finished) {
  // A server's session sends for its peer, whoever calls: its by-name work meets the judge.
  NfcServingSession serving(session);
  // The guard object lives until this function returns, so the read, the send and the close in the
  // inner call all run under it.
  return NfcFileContinueSend(session, progress, data, finished);
}

// Sends one block per call, to be repeated while *finished comes back false. It is set to true at
// the start, so each error return also ends the caller's loop.
NfcErrorCode NfcFileContinueSend(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                 bool *finished) {
  *finished = true;
  NfcFileHandle *handle = session->currentFile;
  if (handle == nullptr) {
    return NfcSetError(session, NFC_INVALID_REQUEST, "NfcFile_ContinueSend", "No file");
  }
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(session->streamBlockSize, &capacity);
  NfcErrorCode code = NFC_SUCCESS;
  StepResult step = StepResult::Failed;
  if (buffer == nullptr) {
    code = NfcSetError(session, NFC_NO_MEMORY, "NfcFile_ContinueSend", "No stream buffer");
  } else {
    step = SendBlock(handle, buffer, capacity, progress, data, &code, true);
    NfcFileFreeStreamBuf(buffer, capacity);
    // A cancel was asked for by the caller, so it is not logged as a failure.
    if (step == StepResult::Failed && code != NFC_CANCELLED) {
      NfcError("%s: failed to send next file portion \n", "NfcFile_ContinueSend");
    }
  }
  if (step == StepResult::More) {
    *finished = false;
    return NFC_SUCCESS;
  }
  // Reached at the end of the file and on each failure past the handle check, including a missing
  // buffer. An error from the send outranks one from the close. The handle stays the session's
  // current file, now without a backend.
  NfcErrorCode closed = NfcFileCloseBackend(handle);
  return code != NFC_SUCCESS ? code : closed;
}

// Receives blocks until the empty one arrives, each as a message header and then its framed data.
// The handle stays open afterwards, so a finished file gets its final name when the caller closes
// it.
NfcErrorCode NfcFile_Receive(NfcFileHandle *handle, NfcFileProgressFunc progress, void *data) {
  NfcSession *session = handle->session;
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(session->streamBlockSize, &capacity);
  if (buffer == nullptr) {
    return NfcSetError(session, NFC_NO_MEMORY, "NfcFile_Receive", "No stream buffer");
  }
  NfcErrorCode code = NFC_SUCCESS;
  for (;;) {
    NfcMessage message;
    code = NfcGetMessage(session, &message);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Failed to get message\n", "NfcFile_Receive");
      NfcSetError(session, code, "NfcFile_Receive: Failed to get message",
                  NfcFileErrorText(handle->type, handle->subCode));
      break;
    }
    uint32_t type = NfcMessageGetType(&message);
    if (type != NFC_FILE_DATA) {
      code = UnexpectedMessage(session, type, "NfcFile_Receive",
                               "NfcFile_Receive: Server canceled receive",
                               "NfcFile_Receive: canceling file receive");
      break;
    }
    // The limit is set afresh for each block, because NfcFile_RecvMessage overwrites it with the
    // size received. Otherwise a block of 10 bytes would make a following one of 20 look too big.
    uint32_t length = capacity;
    code = NfcFile_RecvMessage(session, buffer, &length);
    if (code != NFC_SUCCESS) {
      NfcDebug("%s returned: retval = %d, len = %d\n", "NfcFile_RecvMessage",
               static_cast<int>(code), static_cast<int>(length));
      break;
    }
    if (length == 0) {
      NfcDebug("%s: Apparently, file was succesfully received\n", "NfcFile_Receive");
      // The one place in this loop that marks the file whole. A lost connection, a failed write or
      // a cancel leaves the flag false, and a destination that finds it false at its close removes
      // the temporary file.
      handle->options.complete = true;
      break;
    }
    if (!WriteBlock(handle, buffer, length, progress, data, &code, false)) {
      break;
    }
  }
  NfcFileFreeStreamBuf(buffer, capacity);
  if (code != NFC_SUCCESS) {
    LogLastError(session);
  }
  return code;
}

NfcErrorCode NfcFile_ContinueReceive(NfcSession *session, NfcFileProgressFunc progress, void *data,
                                     bool *finished) {
  // A server's session receives for its peer, whoever calls: its by-name work meets the judge.
  NfcServingSession serving(session);
  *finished = true;
  NfcFileHandle *handle = session->currentFile;
  if (handle == nullptr) {
    return NfcSetError(session, NFC_INVALID_REQUEST, "NfcFile_ContinueReceive", "No file");
  }
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(session->streamBlockSize, &capacity);
  if (buffer == nullptr) {
    return NfcSetError(session, NFC_NO_MEMORY, "NfcFile_ContinueReceive", "No stream buffer");
  }
  uint32_t length = capacity;
  // No message header is read here, unlike in NfcFile_Receive: the caller has already taken the
  // NFC_FILE_DATA message, and its arrival is what prompts this call.
  NfcErrorCode code = NfcFile_RecvMessage(session, buffer, &length);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to Recv message \n", "NfcFile_ContinueReceive");
  } else if (length == 0) {
    NfcError("%s: reached EOF \n", "NfcFile_ContinueReceive");
    // The file is whole but the backend stays open, unlike at the end of NfcFileContinueSend. The
    // caller's close does the rest.
    handle->options.complete = true;
  } else if (WriteBlock(handle, buffer, length, progress, data, &code, true)) {
    *finished = false;
  }
  NfcFileFreeStreamBuf(buffer, capacity);
  return code;
}

// Relays a file from one session to another block by block, without opening a local file, so
// memory use stays at one block whatever the file's size.
NfcErrorCode NfcFile_Stream(NfcSession *source, const char *path, NfcSession *dest,
                            const char *destPath, uint64_t fileSize, NfcFileAcceptFunc accept,
                            void *acceptData, NfcFileProgressFunc progress, void *progressData) {
  (void)path;
  // The question is put before anything is read from the source, so after a refusal the file's
  // data is still unread there.
  if (accept != nullptr && !accept(acceptData, destPath)) {
    return NFC_CANCELLED;
  }
  uint32_t capacity = 0;
  void *buffer = NfcFileAllocStreamBuf(source->streamBlockSize, &capacity);
  if (buffer == nullptr) {
    return NfcSetError(source, NFC_NO_MEMORY, "NfcFile_Stream", "No stream buffer");
  }
  // The loop below accepts blocks up to NFC_FILE_STREAM_BLOCK whatever the source's own block
  // size, so a smaller buffer is turned down here; it could be overrun otherwise.
  if (capacity < NFC_FILE_STREAM_BLOCK) {
    NfcFileFreeStreamBuf(buffer, capacity);
    return NFC_CANCELLED;
  }
  NfcErrorCode code = NFC_SUCCESS;
  uint64_t total = 0;
  uint32_t percent = 0;
  for (;;) {
    NfcMessage message;
    code = NfcGetMessage(source, &message);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Failed to get message from source\n", "NfcFile_Stream");
      break;
    }
    uint32_t type = NfcMessageGetType(&message);
    if (type != NFC_FILE_DATA) {
      code = UnexpectedMessage(source, type, "NfcFile_Stream",
                               "NfcFile_Stream: Server cancelled receive",
                               "NfcFile_Stream: Cancelling file receive");
      break;
    }
    uint32_t length = NFC_FILE_STREAM_BLOCK;
    code = NfcFile_RecvMessage(source, buffer, &length);
    if (code != NFC_SUCCESS) {
      break;
    }
    // The empty block is passed on too, before the loop ends on it, so the destination sees the
    // same end of file as the source sent.
    code = NfcFile_SendMessage(dest, buffer, length);
    if (code != NFC_SUCCESS) {
      break;
    }
    if (length > 0) {
      total += length;
      // The product is computed in 64 bits: 50 of 200 bytes gives 5000 / 200 = 25. A fileSize of 0
      // would divide by zero and reports 100 instead. The size serves the percentage alone; the
      // empty block decides the end.
      percent = fileSize == 0 ? 100 : static_cast<uint32_t>(total * 100 / fileSize);
    }
    if (!Report(progress, progressData, percent)) {
      code = NfcSetError(source, NFC_CANCELLED, "NfcFile_Stream", "Request cancelled by caller");
      break;
    }
    if (length == 0) {
      NfcDebug("%s: Apparently, file was successfully received\n", "NfcFile_Stream");
      break;
    }
  }
  NfcFileFreeStreamBuf(buffer, capacity);
  if (code != NFC_SUCCESS) {
    LogLastError(source);
  }
  return code;
}

// Works on a private handle, so the session's current file is untouched. The caller supplies
// sourcePath and type in info. A status of 1 means the open failed and 2 that the query failed; on
// success the status is not set here.
NfcErrorCode NfcFile_GetInfo(NfcSession *session, uint32_t accessMode, NfcFilesInfo *info) {
  NfcFileHandle *handle = static_cast<NfcFileHandle *>(Util_SafeCalloc(1, sizeof(NfcFileHandle)));
  handle->options.source = true;
  handle->options.option1 = true;
  NfcErrorCode code = NfcFile_Open(session, info->sourcePath, accessMode, info->type, handle);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Failed to open file\n", "NfcFile_GetInfo");
    info->status = 1;
  } else {
    code = handle->ops->info(handle->backend, info);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Failed to get file info\n", "NfcFile_GetInfo");
      info->status = 2;
    }
    // A failed close is just logged, since the information has already been read and still holds.
    if (NfcFileCloseBackend(handle) != NFC_SUCCESS) {
      NfcError("%s: Failed to close file\n", "NfcFile_GetInfo");
    }
  }
  // No backend is left at this point: a failed open closes its own, and the branch above closes an
  // opened one.
  NfcFile_DestroyHandle(handle);
  free(handle);
  return code;
}

namespace {

/* The bytes a put of info's file needs at its destination; false for a kind that needs none. */
bool NfcFileSpaceNeeded(const NfcFilesInfo *info, uint64_t *needed) {
  // When the result is false *needed has not been set, so callers must test the result before they
  // use it.
  switch (info->type) {
    case NFC_FILE_RAW:
    case NFC_FILE_TEXT:
      *needed = info->size;
      return true;
    case NFC_FILE_DELTA_DISK:
    case NFC_FILE_DELTA_DISK_DIGEST:
      *needed = info->spaceUsed;
      return true;
    // A nonzero diskKind needs the full capacity, while 0 needs just the space in use. A disk of
    // 40 GB with 5 GB used needs 40 in the first case and 5 in the second.
    case NFC_FILE_DISK:
    case NFC_FILE_DISK_DIGEST:
    case NFC_FILE_DISK_RDM:
      *needed = info->diskKind != 0 ? info->capacity : info->spaceUsed;
      return true;
    default:
      return false;
  }
}

}  // namespace

// The verdict is in info->status, not in the return value, which is NFC_SUCCESS on both paths: 3
// means too little room and 0 means no objection. A kind without a known need, or a missing
// destPath, counts as no objection.
NfcErrorCode NfcFileCheckFreeSpace(NfcSession *, NfcFilesInfo *info) {
  info->status = 0;
  uint64_t needed;
  if (!NfcFileSpaceNeeded(info, &needed) || info->destPath == nullptr) {
    return NFC_SUCCESS;
  }
  char *local = NfcFileLocalizePath(info->destPath);
  uint64_t available = File_GetFreeSpace(local, false);
  free(local);
  if (available < needed) {
    info->status = 3;
  }
  return NFC_SUCCESS;
}

// Does the same check for a directory that is already held open, so no path is looked up and
// destPath plays no part. Exactly enough room passes.
void NfcFileCheckFreeSpaceAt(int dirFd, NfcFilesInfo *info) {
  info->status = 0;
  uint64_t needed;
  if (NfcFileSpaceNeeded(info, &needed) && File_GetFreeSpaceAt(dirFd) < needed) {
    info->status = 3;
  }
}

const char *NfcFileErrorText(uint32_t type, uint64_t subCode) {
  // Types above NFC_FILE_DISK_RDM get the fixed text without a call to NfcFileGetOps, which would
  // log an error of its own for a type it does not know.
  const NfcFileOps *ops = type <= NFC_FILE_DISK_RDM ? NfcFileGetOps(type) : nullptr;
  if (ops == nullptr) {
    return "Error for invalid/unknown file type";
  }
  return ops->subCodeText != nullptr ? ops->subCodeText(subCode) : "";
}

uint64_t NfcFileHandleGetSubCode(const NfcFileHandle *file) {
  return file->subCode;
}

void NfcFileHandleSetSubCode(NfcFileHandle *file, uint64_t subCode) {
  file->subCode = subCode;
}

// Makes the temporary file beside the final name, so that the later rename stays within one
// directory. For "a.bin" and the random value 0x1f the name is "a.bin.nfcpart-0000001f". On
// success the caller owns *tempPath; on failure it is not set and errno holds the reason.
int NfcFileCreateTemp(int dirFd, const char *finalPath, char **tempPath) {
  for (int attempt = 0; attempt < 16; attempt++) {
    uint32_t random = 0;
    if (!Random_Crypto(sizeof random, &random)) {
      break;
    }
    char *candidate = Str_SafeAsprintf(nullptr, "%s.nfcpart-%08x", finalPath, random);
    // O_EXCL makes the open fail when the name exists in any form, a link included, so a
    // descriptor returned here is of a file this call made.
    int fd = openat(dirFd, candidate, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *tempPath = candidate;
      return fd;
    }
    // errno is saved because free() may change it. A taken name leads to another try with a new
    // number; other errors would just repeat and are returned at once.
    int error = errno;
    free(candidate);
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  // Reached after sixteen taken names, and also when no random number could be had; the caller
  // sees EEXIST for both.
  errno = EEXIST;
  return -1;
}

NfcErrorCode NfcFileCommitTemp(int dirFd, const char *tempPath, const char *finalPath,
                               bool overwrite) {
  // Without overwrite the kernel tests for the name and renames in one step, so a file that
  // appeared during the transfer is not replaced. A separate check beforehand would leave a gap.
  int flags = overwrite ? 0 : RENAME_NOREPLACE;
  if (renameat2(dirFd, tempPath, dirFd, finalPath, flags) != 0) {
    int error = errno;
    NfcError("%s: Failed to move '%s' to '%s': %s\n", __func__, tempPath, finalPath,
             strerror(error));
    // A failed rename leaves no temporary file behind. The error was saved first, as the logging
    // and this call can change errno.
    unlinkat(dirFd, tempPath, 0);
    return error == EEXIST ? NFC_WOULD_OVERWRITE : NFC_FILE_ERROR;
  }
  // The new name must survive a crash as well as the data.
  char *directory = Util_SafeStrdup(finalPath);
  char *slash = strrchr(directory, '/');
  // Cuts the path down to its directory: "a" becomes ".", which opens the held directory itself
  // through dirFd, "/a" becomes "/" and "/d/a" becomes "/d". The final path needs at least one
  // character, which gives "." its room.
  if (slash == nullptr) {
    strcpy(directory, ".");
  } else if (slash == directory) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = openat(dirFd, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(directory);
  // The rename has already happened, so this error means that the new name may not survive a
  // crash, not that the file is absent. Just the directory is synced here; the file's data has to
  // be synced by its writer beforehand.
  if (fd < 0 || fsync(fd) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    NfcError("%s: Failed to sync the directory of '%s'\n", __func__, finalPath);
    return NFC_FILE_ERROR;
  }
  close(fd);
  return NFC_SUCCESS;
}

// Copies an open source into a new file of the same kind, using one operations table for both
// ends. The source is read from its current position and stays open for the caller to close.
NfcErrorCode NfcFileCopyByBlocks(const NfcFileOps *ops, void *source, const char *destPath,
                                 NfcFileOptions *options, NfcFileProgressFunc progress, void *data,
                                 const char *who) {
  void *buffer = nullptr;
  if (posix_memalign(&buffer, 4096, NFC_FILE_STREAM_BLOCK) != 0) {
    return NFC_NO_MEMORY;
  }
  memset(buffer, 0, NFC_FILE_STREAM_BLOCK);
  // The destination gets its own source and complete flags, and the caller's options stay
  // unchanged. The copy is shallow, so the strings in it still belong to the caller. It must stay
  // in scope until the destination is closed, since a backend may keep a pointer to it.
  NfcFileOptions destOptions = *options;
  destOptions.source = false;
  destOptions.complete = false;
  void *dest = nullptr;
  char *local = nullptr;
  NfcErrorCode code = ops->open(destPath, 0, &dest, &destOptions, &local);
  free(local);
  if (code != NFC_SUCCESS) {
    NfcError("%s: file open failed\n", who);
  }
  while (code == NFC_SUCCESS) {
    ssize_t n = ops->read(source, buffer, NFC_FILE_STREAM_BLOCK);
    if (n < 0) {
      NfcError("%s: read failed\n", who);
      code = NFC_FILE_ERROR;
      break;
    }
    if (n == 0) {
      NfcError("%s: got eof with source file\n", who);
      // The flag has to be set before the close, which looks at it to decide whether the file is
      // kept. Clearing dest then prevents a second close below.
      destOptions.complete = true;
      code = ops->close(dest);
      dest = nullptr;
      break;
    }
    ssize_t written = ops->write(dest, buffer, static_cast<size_t>(n), progress, data);
    if (written != n) {
      NfcError("%s: write failed. expected %d, got  %d\n", who, static_cast<int>(n),
               static_cast<int>(written));
      code = NFC_FILE_ERROR;
      break;
    }
    // A cancel just sets the code; the loop condition ends the copy, and the close below still
    // finds complete false.
    if (!Report(progress, data, ops->progress(dest))) {
      code = NFC_CANCELLED;
    }
  }
  if (dest != nullptr) {
    ops->close(dest);  // unfinished: the destination keeps no partial file
  }
  free(buffer);
  return code;
}

// Passes a mode of 0, so it suits opens that create nothing: a file created this way would have no
// permission bits.
int NfcFileOpenJudged(const char *path, int flags, bool *judged) {
  return NfcFileOpenJudgedAt(path, flags, 0, false, judged);
}

int NfcFileOpenJudgedAt(const char *path, int flags, mode_t mode, bool removeOnceOpen,
                        bool *judged) {
  // The judge is told whether the open can change anything. The access mode alone is not enough,
  // since O_RDONLY with O_TRUNC still empties the file and removeOnceOpen deletes it.
  bool changes =
      (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 || removeOnceOpen;
  NfcResolvedName placed;
  int refused = NfcDiskJudge::Place(path, changes, &placed);
  *judged = refused != 0 || placed.dirFd != AT_FDCWD;
  // With *judged false the -1 is no refusal: no judgement applied, nothing was opened, and the
  // caller opens the file its own way. Callers must look at *judged before the result.
  if (!*judged) {
    return -1;
  }
  int fd = -1;
  int error = refused;
  if (refused == 0) {
    // Taken in the held directory and never followed, the open is of the judged file or of
    // nothing: it may empty or create at once, with no check to come after.
    fd = FileIO_OpenAtNoWait(placed.dirFd, placed.base.c_str(), flags | O_CLOEXEC, mode);
    // A link where the judge saw the file was swapped in since: refused as the judge would.
    error = fd < 0 && errno == ELOOP ? EACCES : errno;
    // A file removed while open stays usable through its descriptor. If the removal fails the open
    // is given up as well, because the caller asked for both.
    if (fd >= 0 && removeOnceOpen && unlinkat(placed.dirFd, placed.base.c_str(), 0) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  const char *waitsOn = fd < 0 && error == ENXIO ? FileIO_NoWaitRefusedKind() : nullptr;
  if (waitsOn != nullptr) {
    NfcError("%s: '%s' refused: a %s, which the server never opens for a peer\n", __func__, path,
             waitsOn);
  } else if (fd < 0) {
    NfcError("%s: '%s' refused: %s\n", __func__, path, strerror(error));
  }
  // Restored last, because the logging and the close above can change errno. It means something
  // just when the result is -1.
  errno = error;
  return fd;
}

FileIOResult NfcFileOpenJudgedLocked(FileIODescriptor *file, const char *path, uint32_t access,
                                     FileIOOpenAction action, bool *judged) {
  // The lock's own files are the lock's business: a lock taken for reading needs reading only.
  bool changes = (access & FILEIO_OPEN_ACCESS_WRITE) != 0 || action != FILEIO_OPEN ||
                 (access & FILEIO_OPEN_DELETE_ASAP) != 0;
  NfcResolvedName placed;
  int refused = NfcDiskJudge::Place(path, changes, &placed);
  *judged = refused != 0 || placed.dirFd != AT_FDCWD;
  // FILEIO_ERROR with *judged false has the same meaning as the -1 in NfcFileOpenJudgedAt: the
  // caller goes on with its own open.
  if (!*judged) {
    return FILEIO_ERROR;
  }
  if (refused != 0) {
    NfcError("%s: '%s' refused: %s\n", __func__, path, strerror(refused));
    errno = refused;
    return refused == EACCES ? FILEIO_NO_PERMISSION : FileIOErrno2Result(refused);
  }
  // The lock, the open, an emptying or creating action and a removal once open all act on the
  // name within the held directory (opening as root is refused there).
  return FileIO_OpenJudgedAt(file, placed.dirFd, placed.base.c_str(), path, access, action);
}

int NfcFileUnlinkJudged(const char *path) {
  NfcResolvedName placed;
  // Whatever is at the placed name goes (a link there itself, never what it points at).
  int refused = NfcDiskJudge::Place(path, true, &placed);
  if (refused != 0) {
    errno = refused;
    return -1;
  }
  // There is no judged flag here, unlike in the opens above. When the name was not placed in a
  // held directory, dirFd is AT_FDCWD and unlinkat works from the current directory, so one call
  // serves both cases.
  return unlinkat(placed.dirFd, placed.base.c_str(), 0);
}

// Opens a temporary file for writing and remembers how to finish it. The options are kept by
// pointer and read again at the close, so they must outlive dest. After a failure dest holds no
// temporary path, and closing it does nothing.
int NfcFileDestinationOpen(NfcFileDestination *dest, const char *path,
                           const NfcFileOptions *options, NfcErrorCode *code) {
  *dest = {};
  dest->overwrite = (options->createFlags & NFC_FILE_CREATE_OVERWRITE) != 0;
  dest->options = options;
  // Written for a peer, the file goes where the judge resolved it: its directory is held from
  // here on and every name is taken in it, the temporary file made there (never followed) and
  // renamed or removed there, so that a directory swapped for a link leads nowhere.
  NfcResolvedName placed;
  int refused = NfcDiskJudge::Place(path, true, &placed);
  if (refused != 0) {
    NfcError("%s: '%s' refused: %s\n", __func__, path, strerror(refused));
    *code = refused == EACCES ? NFC_NO_PERMISSION : NFC_FILE_ERROR;
    errno = refused;
    return -1;
  }
  struct stat info;
  // This refuses an existing name before any data is transferred; the rename at the end has the
  // final say. AT_SYMLINK_NOFOLLOW makes a dangling link count as existing.
  if (!dest->overwrite &&
      fstatat(placed.dirFd, placed.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    *code = NFC_WOULD_OVERWRITE;
    errno = EEXIST;
    return -1;
  }
  int fd = NfcFileCreateTemp(placed.dirFd, placed.base.c_str(), &dest->tempPath);
  if (fd < 0) {
    *code = NFC_FILE_ERROR;
    return -1;
  }
  dest->finalPath = Util_SafeStrdup(placed.base.c_str());
  // The directory descriptor passes to dest, and the -1 left in placed keeps it from being closed
  // there. NfcFileDestinationClose closes it after the rename or removal that needs it.
  dest->dirFd = std::exchange(placed.dirFd, -1);
  *code = NFC_SUCCESS;
  return fd;
}

bool NfcFileDestinationComplete(const NfcFileDestination *dest) {
  return dest->tempPath != nullptr && dest->options != nullptr && dest->options->complete;
}

NfcErrorCode NfcFileDestinationClose(NfcFileDestination *dest, bool written) {
  NfcErrorCode code = NFC_SUCCESS;
  if (dest->tempPath != nullptr) {
    // Both signs are needed: written is the backend's word that its own writing went well, and the
    // complete flag shows that the end of the file was reached. If 600 of 1000 bytes arrive before
    // the connection drops, the flag stays false and the final name is left as it was.
    if (written && NfcFileDestinationComplete(dest)) {
      code = NfcFileCommitTemp(dest->dirFd, dest->tempPath, dest->finalPath, dest->overwrite);
    } else {
      unlinkat(dest->dirFd, dest->tempPath, 0);
    }
    // AT_FDCWD is negative, so a destination in the current directory has no descriptor to close.
    if (dest->dirFd >= 0) {
      close(dest->dirFd);
    }
  }
  // Both names were allocated when the destination was opened. Resetting dest afterwards makes a
  // second close a no-op that returns NFC_SUCCESS.
  free(dest->tempPath);
  free(dest->finalPath);
  *dest = {};
  return code;
}
