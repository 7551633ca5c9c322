/*
 * Text files behind the NFC file layer: moved line by line, each line sent with a single "\n"
 * and written with the receiving side's line end. A destination is written under a temporary
 * name and takes its name only once it is complete.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nfcFile.h"
#include "nfcLibInt.h"
#include "panic.h"
#include "util.h"

namespace {

// How the last operation on a file ended. The value is kept in lastResult and doubles as the
// sub-code that TxtErrorText hands out and TxtSubCodeText turns into words, so the two must stay
// in step.
enum TxtResult : uint32_t { TXT_FAILURE = 0, TXT_EOF = 1, TXT_SUCCESS = 2 };

// The state of one open text file, made by TxtOpen and freed by TxtClose. It is allocated zeroed,
// so stream is null and moved is 0 until the open gets further.
struct NfcFileTxt {
  FILE *stream;
  uint32_t lastResult;
  bool windows;
  uint64_t moved;
  uint64_t size;
  NfcFileDestination dest;
};

NfcErrorCode TxtStat(void *backend, uint64_t *size, uint64_t *spaceUsed);

// Opens in one of three ways: with the caller's own fopen mode, as a source to read, or as a
// destination to write. The record goes to *backend before anything is opened, so after a failed
// open it is still there to be asked for its error, and TxtClose accepts it with a null stream.
NfcErrorCode TxtOpen(const char *path, uint32_t, void **backend, NfcFileOptions *options,
                     char **localPath) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(calloc(1, sizeof(NfcFileTxt)));
  if (txt == nullptr) {
    return NFC_NO_MEMORY;
  }
  *backend = txt;
  txt->size = options->size;
  txt->windows = (options->createFlags & NFC_FILE_CREATE_WINDOWS_EOL) != 0;
  NfcDebug("%s: Converting to %s\n", "NfcFileTxtOpen", txt->windows ? "windows" : "unix");
  const char *mode = static_cast<const char *>(options->access);
  if (mode != nullptr) {
    txt->stream = fopen(path, mode);
  } else if (options->source) {
    // Read for a peer, the file is the one that was judged.
    bool judged = false;
    int fd = NfcFileOpenJudged(path, O_RDONLY, &judged);
    txt->stream = !judged ? fopen(path, "rb") : fd < 0 ? nullptr : fdopen(fd, "rb");
    // fdopen takes over the descriptor when it succeeds. When it fails the descriptor still
    // belongs to this function and has to be closed here.
    if (judged && fd >= 0 && txt->stream == nullptr) {
      close(fd);
    }
  } else {
    NfcErrorCode code;
    int fd = NfcFileDestinationOpen(&txt->dest, path, options, &code);
    if (code == NFC_WOULD_OVERWRITE || code == NFC_NO_PERMISSION) {
      NfcDebug("%s: failed to open: %s\n", "NfcFileTxtOpen", strerror(errno));
      txt->lastResult = TXT_FAILURE;
      return code;
    }
    txt->stream = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && txt->stream == nullptr) {
      close(fd);
    }
  }
  if (txt->stream == nullptr) {
    NfcDebug("%s: failed to open: %s\n", "NfcFileTxtOpen", strerror(errno));
    txt->lastResult = TXT_FAILURE;
    return NFC_FILE_ERROR;
  }
  txt->lastResult = TXT_SUCCESS;
  // A source's size is measured on the open stream and replaces the one in the options; a
  // destination keeps the announced size, which TxtProgress divides by.
  if (options->source) {
    uint64_t used = 0;
    if (TxtStat(txt, &txt->size, &used) != NFC_SUCCESS) {
      return NFC_FILE_ERROR;
    }
  } else {
    *localPath = Util_SafeStrdup(path);
  }
  return NFC_SUCCESS;
}

NfcErrorCode TxtClose(void *backend) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  NfcErrorCode code = NFC_SUCCESS;
  bool written = NfcFileDestinationComplete(&txt->dest);
  if (txt->stream != nullptr) {
    // The order matters: stdio's buffer is flushed into the descriptor, then the descriptor is
    // synced, and the stream is closed after that. A failure at any of these steps clears written,
    // which NfcFileDestinationClose is given to settle the destination's name.
    if (written && (fflush(txt->stream) != 0 || fsync(fileno(txt->stream)) != 0)) {
      NfcError("%s: failed to sync: %s\n", "NfcFileTxtClose", strerror(errno));
      written = false;
      code = NFC_FILE_ERROR;
    }
    // A close that waits (a file system's flush) is told by its mount, noted before.
    FileIO_NoteClosing(fileno(txt->stream));
    int closed = fclose(txt->stream);
    FileIO_NoteClosed();
    if (closed != 0) {
      NfcError("%s: failed to close: %s\n", "NfcFileTxtClose", strerror(errno));
      written = false;
      code = NFC_FILE_ERROR;
    }
  }
  NfcErrorCode named = NfcFileDestinationClose(&txt->dest, written);
  // The first failure wins: an error from the sync or the close is not replaced by the result of
  // the naming step.
  code = code != NFC_SUCCESS ? code : named;
  free(txt);
  return code;
}

ssize_t TxtRead(void *backend, void *buffer, size_t capacity) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  char *line = static_cast<char *>(buffer);
  size_t length = 0;
  int c;
  while ((c = getc(txt->stream)) != EOF && c != '\n') {
    // Leaves room for the line end that is added below. With a capacity of 10, eight characters
    // are accepted and a ninth is refused, and a carriage return counts as one of them.
    if (length + 1 >= capacity - 1) {
      NfcDebug("%s: line too long (not a text file?)!\n", "NfcFileTxtRead");
      txt->lastResult = TXT_FAILURE;
      return -1;
    }
    line[length++] = static_cast<char>(c);
  }
  if (c == EOF && ferror(txt->stream)) {
    NfcDebug("%s: read failed!\n", "NfcFileTxtRead");
    txt->lastResult = TXT_FAILURE;
    return -1;
  }
  // End of file counts as the end only when no character came before it. A last line without a
  // line end is returned like the others and gains a "\n", and the next call reports the end.
  if (c == EOF && length == 0) {
    NfcDebug("%s: got eof!\n", "NfcFileTxtRead");
    txt->lastResult = TXT_EOF;
    return 0;
  }
  // Counts bytes as they lie in the file, before the carriage return is dropped, because size is
  // in file bytes too. For "ab\r\n" moved grows by 4 while the caller gets the 3 bytes "ab\n".
  txt->moved += length + (c == '\n' ? 1 : 0);
  if (length > 0 && line[length - 1] == '\r') {
    length--;
  }
  line[length] = '\n';
  txt->lastResult = TXT_SUCCESS;
  return static_cast<ssize_t>(length + 1);
}

ssize_t TxtWrite(void *backend, const void *buffer, size_t length, NfcFileProgressFunc, void *) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  if (length == 0) {
    return 0;
  }
  // The last byte of the buffer is taken to be the "\n" that TxtRead puts there. It is not
  // written; the line end chosen at the open goes out in its place.
  size_t text = length - 1;
  size_t written = fwrite(buffer, 1, text, txt->stream);
  if (written != text) {
    NfcDebug("%s: only wrote %zd of %zd\n", "NfcFileTxtWrite", static_cast<ssize_t>(written),
             static_cast<ssize_t>(text));
    txt->lastResult = TXT_FAILURE;
    return -1;
  }
  const char *eol = txt->windows ? "\r\n" : "\n";
  if (fputs(eol, txt->stream) == EOF) {
    NfcDebug("%s: error writing eol: %s\n", "NfcFileTxtWrite", strerror(errno));
    txt->lastResult = TXT_FAILURE;
    return -1;
  }
  txt->moved += text;
  txt->lastResult = TXT_SUCCESS;
  return static_cast<ssize_t>(length);
}

[[noreturn]] void TxtPread(void *, void *, size_t, uint64_t, NfcFileCompletionFunc, void *) {
  Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

[[noreturn]] void TxtPwrite(void *, const void *, size_t, uint64_t, NfcFileCompletionFunc, void *) {
  Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

NfcErrorCode TxtStat(void *backend, uint64_t *size, uint64_t *spaceUsed) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  // The position is remembered and put back after the seek to the end, so a size query in the
  // middle of a transfer does not disturb the next read.
  off_t position = ftello(txt->stream);
  if (position < 0) {
    NfcDebug("Failed to get current position: %s", strerror(errno));
    return NFC_FILE_ERROR;
  }
  if (fseeko(txt->stream, 0, SEEK_END) != 0) {
    NfcDebug("Failed to seek to end: %s", strerror(errno));
    return NFC_FILE_ERROR;
  }
  off_t end = ftello(txt->stream);
  if (end < 0) {
    NfcDebug("Failed to get filesize: %s", strerror(errno));
    return NFC_FILE_ERROR;
  }
  if (fseeko(txt->stream, position, SEEK_SET) != 0) {
    NfcDebug("Failed to restore file position: %s", strerror(errno));
    return NFC_FILE_ERROR;
  }
  NfcDebug("Filesize = %lld\n", static_cast<long long>(end));
  *size = static_cast<uint64_t>(end);
  *spaceUsed = static_cast<uint64_t>(end);
  return NFC_SUCCESS;
}

uint32_t TxtProgress(void *backend) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  // Guards the division against a zero size and caps the result. With 50 of 200 bytes moved the
  // answer is 25.
  if (txt->size == 0 || txt->moved > txt->size) {
    return 100;
  }
  return static_cast<uint32_t>(txt->moved * 100 / txt->size);
}

const char *TxtSubCodeText(uint64_t subCode) {
  switch (subCode) {
    case TXT_FAILURE:
      return "Generic file IO error";
    case TXT_EOF:
      return "End of file";
    default:
      return "Success";
  }
}

const char *TxtErrorText(void *backend, uint64_t *subCode) {
  NfcFileTxt *txt = static_cast<NfcFileTxt *>(backend);
  if (txt == nullptr) {
    *subCode = 0;
    return "File not open";
  }
  *subCode = txt->lastResult;
  return TxtSubCodeText(txt->lastResult);
}

NfcErrorCode TxtDelete(const char *path) {
  if (NfcFileUnlinkJudged(path) != 0) {
    NfcError("Failed to delete text file '%s'\n", path);
    return NFC_FILE_ERROR;
  }
  return NFC_SUCCESS;
}

NfcErrorCode TxtInfo(void *backend, NfcFilesInfo *info) {
  info->size = static_cast<NfcFileTxt *>(backend)->size;
  return NFC_SUCCESS;
}

NfcErrorCode TxtClone(void *backend, const char *destPath, NfcFileOptions *options,
                      NfcFileProgressFunc progress, void *data) {
  return NfcFileCopyByBlocks(&txtFileOps, backend, destPath, options, progress, data,
                             "NfcFileTxtClone");
}

void *TxtDiskHandle(void *backend) {
  return static_cast<NfcFileTxt *>(backend)->stream;
}

NfcErrorCode TxtTranslate(void *) {
  return NFC_FILE_ERROR;
}

}  // namespace

const NfcFileOps txtFileOps = {
    TxtOpen,   TxtClose, TxtRead,       TxtWrite,       TxtPread,
    TxtPwrite, TxtStat,  TxtProgress,   TxtErrorText,   TxtDelete,
    TxtInfo,   TxtClone, TxtDiskHandle, TxtSubCodeText, TxtTranslate,
};
