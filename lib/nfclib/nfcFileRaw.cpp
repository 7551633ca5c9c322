/*
 * Binary files behind the NFC file layer: moved byte for byte through FileIO. A destination is
 * written under a temporary name beside its own and takes its name only once it is complete.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fileIO.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "util.h"

namespace {

// State of one open binary file, passed around as the opaque backend and freed by RawClose. Open,
// read and write leave their outcome in lastResult, where RawErrorText and RawTranslate pick it up
// later. It comes zeroed from calloc, so a file not opened as a destination still has a defined
// dest to hand over at close.
struct NfcFileRaw {
  FileIODescriptor file;
  FileIOResult lastResult;
  // Counts sequential reads and writes only; RawPread and RawPwrite do not add to it.
  uint64_t moved;
  // Fixed at open: measured for a source, otherwise taken from the options.
  uint64_t size;
  NfcFileDestination dest;
};

// Knows three ways in: the explicit access of the options, a source opened for reading, and a new
// destination. Only the last goes through NfcFileDestinationOpen and so gets a temporary name.
NfcErrorCode RawOpen(const char *path, uint32_t, void **backend, NfcFileOptions *options,
                     char **localPath) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(calloc(1, sizeof(NfcFileRaw)));
  if (raw == nullptr) {
    return NFC_NO_MEMORY;
  }
  // The state is stored in *backend before the open is tried, so after a failed open it still
  // exists and lastResult tells why.
  FileIO_Init(&raw->file);
  *backend = raw;
  const NfcFileRawAccess *explicitAccess = static_cast<const NfcFileRawAccess *>(options->access);
  FileIOResult result = FILEIO_ERROR;
  if (explicitAccess != nullptr || options->source) {
    uint32_t access = FILEIO_OPEN_ACCESS_READ;
    int action = FILEIO_OPEN;
    if (explicitAccess != nullptr) {
      access = explicitAccess->access;
      action = explicitAccess->action;
    } else if ((options->createFlags & NFC_FILE_CREATE_LOCKED) != 0) {
      access |= FILEIO_OPEN_UNBUFFERED;
    }
    // Opened for a peer (a get, a copy, block access), the file is the one that was judged: its
    // name is taken in the directory the server resolved, so that nothing is created, emptied,
    // locked or removed through a directory swapped for a link since. Only a local caller (no
    // judge) opens by name.
    bool judged = false;
    int fd = -1;
    int flags = 0;
    // plain is true when access and action can be put as open(2) flags. The file is then opened to
    // a descriptor here; otherwise NfcFileOpenJudgedLocked fills raw->file and result itself.
    bool plain = FileIO_OpenFlags(access, static_cast<FileIOOpenAction>(action), &flags);
    if (plain) {
      fd = NfcFileOpenJudgedAt(path, flags, 0600, (access & FILEIO_OPEN_DELETE_ASAP) != 0, &judged);
    } else {
      result = NfcFileOpenJudgedLocked(&raw->file, path, access,
                                       static_cast<FileIOOpenAction>(action), &judged);
    }
    // The calls above set judged. Once it is true their outcome stands, even a refusal: retrying
    // by name would bypass the directory that was judged.
    if (!judged) {
      result = FileIO_Open(&raw->file, path, access, static_cast<FileIOOpenAction>(action));
    } else if (!plain) {
      // Opened, or refused, at the judged directory.
    } else if (fd < 0) {
      // Needs the errno of NfcFileOpenJudgedAt, so no call that may change errno belongs between
      // the two.
      result = FileIOErrno2Result(errno);
    } else {
      raw->file = FileIO_FromFd(fd, flags);
      raw->file.flags |= access;
      result = FILEIO_SUCCESS;
    }
  } else {
    NfcErrorCode code;
    int fd = NfcFileDestinationOpen(&raw->dest, path, options, &code);
    if (fd < 0) {
      // NFC_WOULD_OVERWRITE is put as the FileIO result that NfcFileRawErr2NfcErr turns back into
      // the same code, so it survives the way through lastResult. Other failures are read from
      // errno.
      result = code == NFC_WOULD_OVERWRITE ? FILEIO_OPEN_ERROR_EXIST : FileIOErrno2Result(errno);
    } else {
      raw->file = FileIO_FromFd(fd, FILEIO_OPEN_ACCESS_RW);
      result = FILEIO_SUCCESS;
    }
  }
  raw->lastResult = result;
  if (!FileIO_IsSuccess(result)) {
    NfcDebug("%s: failed to open: %s.\n", "NfcFileRawOpen", FileIO_ErrorText(result));
    return NfcFileRawErr2NfcErr(result);
  }
  if (options->source) {
    int64_t size = FileIO_GetSize(&raw->file);
    // A size that cannot be read counts as 0, which RawProgress shows as 100 percent.
    raw->size = size < 0 ? 0 : static_cast<uint64_t>(size);
  } else {
    raw->size = options->size;
    *localPath = Util_SafeStrdup(path);
  }
  return NFC_SUCCESS;
}

// The order matters: sync, close, and only then the final name. A destination whose data did not
// reach the disk is thus never reported as written to NfcFileDestinationClose.
NfcErrorCode RawClose(void *backend) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  NfcErrorCode code = NFC_SUCCESS;
  bool written = NfcFileDestinationComplete(&raw->dest);
  if (written && FileIO_Sync(&raw->file) != 0) {
    NfcError("NfcFileRawClose: Sync error.\n");
    written = false;
    code = NFC_FILE_ERROR;
  }
  // FileIO_Close returns true on failure. The validity test skips a file whose open did not
  // succeed.
  if (FileIO_IsValid(&raw->file) && FileIO_Close(&raw->file)) {
    NfcError("NfcFileRawClose: Close error.\n");
    written = false;
    code = NFC_FILE_ERROR;
  }
  NfcErrorCode named = NfcFileDestinationClose(&raw->dest, written);
  // The first error wins: the naming result is returned only if sync and close went well.
  code = code != NFC_SUCCESS ? code : named;
  free(raw);
  return code;
}

ssize_t RawRead(void *backend, void *buffer, size_t capacity) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  size_t actual = 0;
  raw->lastResult = FileIO_Read(&raw->file, buffer, capacity, &actual);
  // Tested before FileIO_IsSuccess because FileIO reports a short read as a result of its own. The
  // end of the file is no error here: if 100 of 4096 requested bytes were left, 100 is returned.
  if (raw->lastResult == FILEIO_READ_ERROR_EOF) {
    NfcDebug("%s: got eof! bytes left = %zu\n", "NfcFileRawRead", actual);
    raw->moved += actual;
    return static_cast<ssize_t>(actual);
  }
  if (!FileIO_IsSuccess(raw->lastResult)) {
    NfcDebug("%s: read error %s.\n", "NfcFileRawRead", FileIO_ErrorText(raw->lastResult));
    return -1;
  }
  raw->moved += actual;
  return static_cast<ssize_t>(actual);
}

// The progress callback goes unused; progress is worked out on request by RawProgress from moved.
ssize_t RawWrite(void *backend, const void *buffer, size_t length, NfcFileProgressFunc, void *) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  size_t actual = 0;
  raw->lastResult = FileIO_Write(&raw->file, buffer, length, &actual);
  if (!FileIO_IsSuccess(raw->lastResult)) {
    NfcDebug("%s: write error %s.\n", "NfcFileRawWrite", FileIO_ErrorText(raw->lastResult));
    return -1;
  }
  raw->moved += actual;
  return static_cast<ssize_t>(actual);
}

// Works synchronously: completion runs once, before the return, on success and failure alike, and
// gets both the translated code and the FileIO result.
void RawPread(void *backend, void *buffer, size_t length, uint64_t offset,
              NfcFileCompletionFunc completion, void *context) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  raw->lastResult = FileIO_Pread(&raw->file, buffer, length, offset);
  if (!FileIO_IsSuccess(raw->lastResult)) {
    NfcDebug("NfcFileRawPread: pread error %s.\n", FileIO_ErrorText(raw->lastResult));
  }
  completion(context, NfcFileRawErr2NfcErr(raw->lastResult), raw->lastResult);
}

void RawPwrite(void *backend, const void *buffer, size_t length, uint64_t offset,
               NfcFileCompletionFunc completion, void *context) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  raw->lastResult = FileIO_Pwrite(&raw->file, buffer, length, offset);
  if (!FileIO_IsSuccess(raw->lastResult)) {
    NfcDebug("NfcFileRawPwrite: pwrite error %s.\n", FileIO_ErrorText(raw->lastResult));
  }
  completion(context, NfcFileRawErr2NfcErr(raw->lastResult), raw->lastResult);
}

// No separate figure for allocated blocks is taken: spaceUsed equals the length, even for a sparse
// file.
NfcErrorCode RawStat(void *backend, uint64_t *size, uint64_t *spaceUsed) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  int64_t length = FileIO_GetSize(&raw->file);
  if (length < 0) {
    NfcDebug("%s: Failed to get file size", "NfcFileRawStat");
    return NFC_FILE_ERROR;
  }
  *size = static_cast<uint64_t>(length);
  *spaceUsed = static_cast<uint64_t>(length);
  return NFC_SUCCESS;
}

uint32_t RawProgress(void *backend) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  // Avoids a division by zero for an empty file and caps the result when more was moved than the
  // size noted at open.
  if (raw->size == 0 || raw->moved >= raw->size) {
    return 100;
  }
  // Multiplying first keeps the fraction: 50 of 200 bytes give 5000 / 200 = 25, whereas 50 / 200
  // would already be 0.
  return static_cast<uint32_t>(raw->moved * 100 / raw->size);
}

const char *RawErrorText(void *backend, uint64_t *subCode) {
  NfcFileRaw *raw = static_cast<NfcFileRaw *>(backend);
  // Accepts a null backend, which is what remains when RawOpen runs out of memory.
  if (raw == nullptr) {
    *subCode = 0;
    return "File not open";
  }
  *subCode = raw->lastResult;
  return FileIO_ErrorText(raw->lastResult);
}

NfcErrorCode RawDelete(const char *path) {
  if (NfcFileUnlinkJudged(path) != 0) {
    NfcError("Failed to delete binary file '%s'\n", path);
    return NFC_FILE_ERROR;
  }
  return NFC_SUCCESS;
}

NfcErrorCode RawInfo(void *backend, NfcFilesInfo *info) {
  // The size noted at open, not a fresh query as in RawStat.
  info->size = static_cast<NfcFileRaw *>(backend)->size;
  return NFC_SUCCESS;
}

// Has no clone method of its own: it hands its function table and the open source to the shared
// block copy.
NfcErrorCode RawClone(void *backend, const char *destPath, NfcFileOptions *options,
                      NfcFileProgressFunc progress, void *data) {
  return NfcFileCopyByBlocks(&rawFileOps, backend, destPath, options, progress, data,
                             "NfcFileRawClone");
}

void *RawDiskHandle(void *backend) {
  return backend;
}

const char *RawSubCodeText(uint64_t subCode) {
  // The range is tested on the 64-bit value before the cast, which could otherwise cut a large
  // number down to a valid result.
  return subCode < FILEIO_ERROR_LAST ? FileIO_ErrorText(static_cast<FileIOResult>(subCode))
                                     : "Unknown file error";
}

NfcErrorCode RawTranslate(void *backend) {
  return NfcFileRawErr2NfcErr(static_cast<NfcFileRaw *>(backend)->lastResult);
}

}  // namespace

// The entries are matched by position, so they must follow the member order of NfcFileOps.
// RawClose and RawTranslate have the same signature: swapping them would still compile.
const NfcFileOps rawFileOps = {
    RawOpen,   RawClose, RawRead,       RawWrite,       RawPread,
    RawPwrite, RawStat,  RawProgress,   RawErrorText,   RawDelete,
    RawInfo,   RawClone, RawDiskHandle, RawSubCodeText, RawTranslate,
};

// Several results share one code, so the way back is not unique. Those without a case of their
// own, FILEIO_READ_ERROR_EOF among them, become NFC_FILE_ERROR; RawRead handles the end of the
// file before it gets this far.
NfcErrorCode NfcFileRawErr2NfcErr(uint32_t fileIOResult) {
  switch (fileIOResult) {
    case FILEIO_SUCCESS:
      return NFC_SUCCESS;
    case FILEIO_OPEN_ERROR_EXIST:
      return NFC_WOULD_OVERWRITE;
    case FILEIO_FILE_NOT_FOUND:
      return NFC_FILE_MISSING;
    case FILEIO_NO_PERMISSION:
      return NFC_NO_PERMISSION;
    case FILEIO_FILE_NAME_TOO_LONG:
      return NFC_INVALID_ARGUMENT;
    case FILEIO_WRITE_ERROR_NOSPC:
      return NFC_NO_DISKSPACE;
    default:
      return NFC_FILE_ERROR;
  }
}
