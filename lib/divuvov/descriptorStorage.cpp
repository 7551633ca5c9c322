/*
 * Where descriptor text lives: read line by line from a file of its own or from the area a
 * sparse extent reserves for it, and written back so that a crash or a failure never leaves a
 * half-written descriptor behind.
 */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "descriptorHooks.h"
#include "descriptorInt.h"
#include "divuVov.h"
#include "err.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "objLib.h"
#include "strutil.h"
#include "util.h"

namespace {

// The buffer is part of the reader itself, so this is also nearly the size of each
// DescriptorLineReader.
constexpr size_t kReaderBufferSize = 16384;
/* Embedded areas are written in pieces of at most this size. */
constexpr size_t kAreaChunkSize = 1 << 20;
// Three tenths of a second. With openLockRetries at 10, a file that stays locked holds the caller
// for about 3 seconds.
constexpr uint64_t kLockRetryMicroseconds = 300000;

// kEnd and kFailed are final: ReaderRefill returns at once in either state, so a reader that has
// stopped does not start again.
enum class ReaderState { kMore, kEnd, kFailed };

/* An errno value that always means a failure. */
int FailureErrno() {
  // A call may report failure and leave errno at 0, and an error made from 0 would pass for
  // success. Call this right after the failing call, before logging can change errno.
  return errno != 0 ? errno : EIO;
}

DivuVovError ErrorFromErrno(int error) {
  return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(error));
}

DivuVovError ErrorFromFileIO(FileIOResult result) {
  return DivuVov_MakeErrorFromFileIO(static_cast<uint32_t>(result));
}

}  // namespace

// The bytes waiting to be handed out are buffer[position] up to buffer[position + unread - 1].
// remaining and offset describe only what has not been fetched yet. The descriptor is borrowed:
// its file must be open while lines are read, and freeing the reader does not close it.
struct DescriptorLineReader {
  Descriptor *descriptor;
  uint64_t remaining; /* bytes still to read; all ones for a file of its own */
  uint64_t offset;    /* where the next read starts */
  uint8_t buffer[kReaderBufferSize];
  size_t position;
  size_t unread;
  ReaderState state;
};

namespace {

// Call it only when unread is 0, since it overwrites the buffer. It reports nothing directly:
// unread stays 0 when no bytes came, and state says whether that was the end or a failure.
void ReaderRefill(DescriptorLineReader *reader) {
  if (reader->state != ReaderState::kMore) {
    return;
  }
  if (reader->remaining == 0) {
    reader->state = ReaderState::kEnd;
    return;
  }
  FileIODescriptor *file = &reader->descriptor->descriptorFile;
  // Keeps an embedded read inside its area. An area of 20000 bytes is fetched as 16384 and then at
  // most 3616, never touching the data behind it.
  size_t want = static_cast<size_t>(std::min<uint64_t>(reader->remaining, kReaderBufferSize));
  // The range test comes first because the seek takes a signed offset. Seeking before each read
  // makes the reader independent of where the file position was left.
  if (reader->offset > static_cast<uint64_t>(INT64_MAX) ||
      FileIO_Seek(file, static_cast<int64_t>(reader->offset), FILEIO_SEEK_BEGIN) !=
          static_cast<int64_t>(reader->offset)) {
    reader->state = ReaderState::kFailed;
    return;
  }
  size_t got = 0;
  FileIOResult result = FileIO_Read(file, reader->buffer, want, &got);
  // Hitting the end of the file is normal, as the last read usually asks for more than is left.
  // The bytes that did arrive are still used.
  if (result != FILEIO_SUCCESS && result != FILEIO_READ_ERROR_EOF) {
    reader->state = ReaderState::kFailed;
    return;
  }
  if (got == 0) {
    reader->state = ReaderState::kEnd;
    return;
  }
  // For a file of its own, remaining starts at all ones and does not reach 0 in practice, so the
  // end is found by the read that returns no bytes.
  reader->remaining -= got;
  reader->offset += got;
  reader->position = 0;
  reader->unread = got;
}

// Shows the next byte without taking it, refilling when the buffer is empty. False covers both the
// end and a failure; the state tells them apart.
bool ReaderPeek(DescriptorLineReader *reader, uint8_t *byte) {
  if (reader->unread == 0) {
    ReaderRefill(reader);
    if (reader->unread == 0) {
      return false;
    }
  }
  *byte = reader->buffer[reader->position];
  return true;
}

// Only valid after a ReaderPeek that returned true; with unread at 0 the count would wrap.
void ReaderConsume(DescriptorLineReader *reader) {
  reader->position++;
  reader->unread--;
}

/* A NUL byte ends the whole text. */
void ReaderEndText(DescriptorLineReader *reader) {
  // All three fields are set so that neither buffered bytes nor bytes still in the file can be
  // returned later.
  reader->unread = 0;
  reader->remaining = 0;
  reader->state = ReaderState::kEnd;
}

/* Consumes a line end at the reader's position: LF, CR, or CR LF. */
void ReaderConsumeLineEnd(DescriptorLineReader *reader) {
  uint8_t byte = 0;
  if (!ReaderPeek(reader, &byte)) {
    return;
  }
  if (byte == '\n') {
    ReaderConsume(reader);
  } else if (byte == '\r') {
    ReaderConsume(reader);
    // Peeking may refill the buffer, so a pair split between two reads still counts as one line
    // end: with CR as byte 16383 and LF as byte 16384, the LF is found at the start of the next
    // buffer.
    if (ReaderPeek(reader, &byte) && byte == '\n') {
      ReaderConsume(reader);
    }
  }
}

// The caller gets its own copy and must free it. An empty line yields an empty string, not a null
// pointer.
DescriptorReadLineResult EmitLine(const std::string &text, char **line) {
  *line = Util_SafeStrndup(text.data(), text.size());
  return DESCRIPTOR_READ_LINE;
}

}  // namespace

// Nothing is read yet; the first ReaderPeek does that. The memory comes from malloc, so a new
// member needs its starting value here.
DescriptorLineReader *DescriptorLineReaderCreate(Descriptor *descriptor, uint64_t offset,
                                                 uint64_t size) {
  DescriptorLineReader *reader =
      static_cast<DescriptorLineReader *>(Util_SafeMalloc(sizeof *reader));
  reader->descriptor = descriptor;
  reader->remaining = size;
  reader->offset = offset;
  reader->position = 0;
  reader->unread = 0;
  reader->state = ReaderState::kMore;
  return reader;
}

void DescriptorLineReaderFree(DescriptorLineReader *reader) {
  free(reader);
}

// Every result other than DESCRIPTOR_READ_LINE leaves *line null, so there is nothing to free
// then.
DescriptorReadLineResult DescriptorReadLine(DescriptorLineReader *reader, char **line) {
  *line = nullptr;
  std::string text;
  uint8_t byte = 0;
  while (ReaderPeek(reader, &byte)) {
    if (byte == '\0') {
      ReaderEndText(reader);
      break;
    }
    if (byte == '\n' || byte == '\r') {
      // Takes the whole line end before returning; otherwise the LF of a CR LF pair would show up
      // as an extra empty line.
      ReaderConsumeLineEnd(reader);
      return EmitLine(text, line);
    }
    ReaderConsume(reader);
    text.push_back(static_cast<char>(byte));
    if (text.size() == DESCRIPTOR_MAX_LINE) {
      /* A line end right behind the cut still belongs to this line. */
      ReaderConsumeLineEnd(reader);
      return EmitLine(text, line);
    }
  }
  // Text without a line end is still a line. This also holds when a read failed in the middle: the
  // part already read is returned first, and the next call reports the failure, as the state
  // persists.
  if (!text.empty()) {
    return EmitLine(text, line);
  }
  return reader->state == ReaderState::kFailed ? DESCRIPTOR_READ_FAILED : DESCRIPTOR_READ_END;
}

// Gives DescriptorReadLine the signature that DescriptorParseNormal expects of a line source, with
// the reader passed as untyped data.
DescriptorReadLineResult DescriptorFileReadLine(void *sourceData, char **line) {
  return DescriptorReadLine(static_cast<DescriptorLineReader *>(sourceData), line);
}

// The text is not copied and must outlive the reader. A null text counts as length 0, so the first
// read reports the end.
void DescriptorMemoryReaderInit(DescriptorMemoryReader *reader, const char *text, size_t length) {
  reader->text = text;
  reader->length = text == nullptr ? 0 : length;
  reader->position = 0;
}

// Follows the file reader's line ends, but does not cut lines at DESCRIPTOR_MAX_LINE. For
// "a\r\n\nb" the position goes from 0 to 3, 4 and 5, giving "a", an empty line and "b".
DescriptorReadLineResult DescriptorMemoryReadLine(void *sourceData, char **line) {
  DescriptorMemoryReader *reader = static_cast<DescriptorMemoryReader *>(sourceData);
  *line = nullptr;
  size_t start = reader->position;
  size_t end = start;
  while (end < reader->length && reader->text[end] != '\n' && reader->text[end] != '\r' &&
         reader->text[end] != '\0') {
    end++;
  }
  // The last line needs no line end. Moving to length makes the next call report the end, and also
  // skips whatever follows a NUL byte.
  if (end == reader->length || reader->text[end] == '\0') {
    reader->position = reader->length;
    if (end == start) {
      return DESCRIPTOR_READ_END;
    }
  } else if (reader->text[end] == '\r' && end + 1 < reader->length &&
             reader->text[end + 1] == '\n') {
    reader->position = end + 2;
  } else {
    reader->position = end + 1;
  }
  *line = Util_SafeStrndup(reader->text + start, end - start);
  return DESCRIPTOR_READ_LINE;
}

DivuVovError DescriptorParseFile(Descriptor *descriptor, uint32_t openFlags,
                                 KeySafeUserRing *userRing, DivuVovKeyList *keyList,
                                 CryptoSectorKey **dataKey) {
  FileIODescriptor *file = &descriptor->descriptorFile;
  bool openedHere = false;
  // A file the caller already opened is used as it is and left open; only one opened here is
  // closed below.
  if (!FileIO_IsValid(file)) {
    FileIOResult result =
        FileIO_OpenPlaced(file, descriptor->path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
    if (result != FILEIO_SUCCESS) {
      Log(DSCPTR_PREFIX "%s: failed to open '%s': %s (%d)\n", "DescriptorParseFile",
          descriptor->displayName, FileIO_ErrorText(result), result);
      return ErrorFromFileIO(result);
    }
    openedHere = true;
  }
  // An offset of 0 means that the descriptor is the whole file. Its size is then given as
  // UINT64_MAX, and reading goes on to the end of the file or a NUL byte.
  bool embedded = descriptor->embeddedOffset != 0;
  DescriptorLineReader *reader =
      DescriptorLineReaderCreate(descriptor, embedded ? descriptor->embeddedOffset : 0,
                                 embedded ? descriptor->embeddedSize : UINT64_MAX);
  DivuVovError error = DescriptorParseNormal(DescriptorFileReadLine, reader, descriptor, openFlags,
                                             userRing, keyList, dataKey);
  DescriptorLineReaderFree(reader);
  // By now the text has been read, so a failed close is only logged and the result of the parse
  // stands.
  if (openedHere && FileIO_Close(file)) {
    Log(DSCPTR_PREFIX "%s: Failed to close: %s (%d)\n", descriptor->displayName,
        Err_CurrentErrnoToString(), errno);
  }
  return error;
}

DivuVovError DescriptorParseMemory(Descriptor *descriptor, const char *text, size_t length,
                                   uint32_t openFlags, KeySafeUserRing *userRing,
                                   DivuVovKeyList *keyList, CryptoSectorKey **dataKey) {
  // The reader can live on the stack because DescriptorParseNormal uses its source only while it
  // runs.
  DescriptorMemoryReader reader;
  DescriptorMemoryReaderInit(&reader, text, length);
  return DescriptorParseNormal(DescriptorMemoryReadLine, &reader, descriptor, openFlags, userRing,
                               keyList, dataKey);
}

namespace {

/* Opens the file holder names for read and write (in the directory it holds, if any), retrying
 * while another holder keeps it locked. */
FileIOResult OpenForWriting(FileIODescriptor *file, const FileIODescriptor *holder) {
  const char *path = FileIO_GetFileName(holder);
  uint32_t retries = divuVovMiscOptions.openLockRetries;
  // The first try is not a retry, so there are openLockRetries + 1 tries in all: with 2, tries 1
  // and 2 wait and try 3 returns whatever it gets. With 0 there is no waiting.
  for (uint32_t attempt = 1;; attempt++) {
    FileIOResult result = FileIO_OpenHeld(file, holder, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN);
    // Only a lock held elsewhere is worth waiting for; any other failure is returned at once.
    if (result != FILEIO_LOCK_FAILED || attempt > retries) {
      return result;
    }
    Log(DSCPTR_PREFIX "%s: Descriptor file is locked (try %u).\n", path, attempt);
    Util_Usleep(kLockRetryMicroseconds);
  }
}

FileIOResult CreateTemporary(FileIODescriptor *file, FileIODescriptor *temporary,
                             const char *path) {
  uint32_t retries = divuVovMiscOptions.openLockRetries;
  // Counts tries just as OpenForWriting does. The two waits add up when both the descriptor and
  // its temporary file are locked.
  for (uint32_t attempt = 1;; attempt++) {
    FileIOResult result = FileIO_AtomicTempFile(file, temporary);
    if (result != FILEIO_LOCK_FAILED || attempt > retries) {
      return result;
    }
    Log(DSCPTR_PREFIX "%s: Temporary descriptor file is locked (try %u).\n", path, attempt);
    Util_Usleep(kLockRetryMicroseconds);
  }
}

/* The whole area: the text, then zeros up to its end. */
DivuVovError WriteEmbeddedArea(FileIODescriptor *file, const char *path, uint64_t offset,
                               uint64_t size, const uint8_t *bytes, size_t length) {
  // The caller has already checked that length fits into size; otherwise the text would be cut off
  // here without an error.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, kAreaChunkSize)));
  for (uint64_t done = 0; done < size;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, chunk.size()));
    // The chunk is reused, so it is cleared each time to keep old text out of the padding. The
    // zeros also overwrite the rest of a longer earlier descriptor and give the line reader the
    // NUL byte it stops at.
    std::fill(chunk.begin(), chunk.begin() + piece, 0);
    if (done < length) {
      // For an area of 1572864 bytes and a text of 1048676, the first piece is 1048576 bytes of
      // text, and the second is 524288 bytes of which the first 100 are text.
      size_t textPiece = static_cast<size_t>(std::min<uint64_t>(length - done, piece));
      memcpy(chunk.data(), bytes + done, textPiece);
    }
    FileIOResult result = FileIO_Pwrite(file, chunk.data(), piece, offset + done);
    if (result != FILEIO_SUCCESS) {
      Log(DSCPTR_PREFIX "Could not update embedded descriptor in \"%s\": %s (%d)\n", path,
          FileIO_ErrorText(result), result);
      return ErrorFromFileIO(result);
    }
    done += piece;
  }
  // A write can succeed in the cache and still fail on its way to the disk, so success is reported
  // only after the sync.
  if (FileIO_Sync(file) != 0) {
    int error = FailureErrno();
    Log(DSCPTR_PREFIX "Could not update embedded descriptor in \"%s\": %s (%d)\n", path,
        Err_ErrnoToString(error), error);
    return ErrorFromErrno(error);
  }
  return 0;
}

/* The new text in a temporary file beside the descriptor, flushed, then renamed over it. */
DivuVovError ReplaceFile(FileIODescriptor *file, const char *path, const uint8_t *bytes,
                         size_t length) {
  FileIODescriptor temporary;
  FileIO_Init(&temporary);
  FileIOResult result = CreateTemporary(file, &temporary, path);
  if (result != FILEIO_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: Couldn't open temporary descriptor file for writing: %s (%d).\n", path,
        FileIO_ErrorText(result), result);
    return ErrorFromFileIO(result);
  }

  DivuVovError error = 0;
  // For an empty text the write is skipped, and result still holds the success of CreateTemporary,
  // so the chain below goes on to the sync.
  if (length > 0) {
    result = FileIO_Pwrite(&temporary, bytes, length, 0);
  }
  if (result != FILEIO_SUCCESS) {
    Log(DSCPTR_PREFIX "Could not update descriptor \"%s\": %s (%d)\n", path,
        FileIO_ErrorText(result), result);
    // The steps form one chain, so a failure skips those after it and the old descriptor keeps its
    // name. The sync must come before the rename, or a crash could leave the name on a file whose
    // content never reached the disk.
    error = ErrorFromFileIO(result);
  } else if (FileIO_Sync(&temporary) != 0) {
    int errorNumber = FailureErrno();
    Log(DSCPTR_PREFIX "Could not commit descriptor \"%s\" after update: %s (%d)\n", path,
        Err_ErrnoToString(errorNumber), errorNumber);
    error = ErrorFromErrno(errorNumber);
  } else if (!FileIO_AtomicUpdate(&temporary, file)) {
    int errorNumber = FailureErrno();
    Log(DSCPTR_PREFIX "Error while updating descriptor file \"%s\": %s (%d)\n", path,
        Err_ErrnoToString(errorNumber), errorNumber);
    error = ErrorFromErrno(errorNumber);
  }

  /* The update consumes the temporary file; it is left only after an earlier failure. */
  if (FileIO_IsValid(&temporary)) {
    // Copied first, because the messages below need the name after the temporary file has been
    // closed.
    char *temporaryName = Util_SafeStrdup(FileIO_GetFileName(&temporary));
    if (FileIO_CloseAndUnlink(&temporary)) {
      Log(DivuVov_IsFailure(error) ? DSCPTR_PREFIX
              "Additional error while closing and unlinking temporary descriptor \"%s\": %s (%d)\n"
                                   : DSCPTR_PREFIX
              "Error while closing and unlinking temporary descriptor \"%s\": %s (%d)\n",
          temporaryName, Err_CurrentErrnoToString(), errno);
      // The first error is the one returned; a cleanup failure counts only when everything before
      // it went well.
      if (DivuVov_IsSuccess(error)) {
        error = ErrorFromErrno(FailureErrno());
      }
    }
    free(temporaryName);
  } else {
    FileIO_Cleanup(&temporary);
  }
  return error;
}

}  // namespace

// All the other writers of descriptor bytes end up here. The sizes are checked before the file is
// opened, so a refused text leaves the stored descriptor untouched. An embeddedOffset of 0 selects
// replacement of the whole file, and embeddedSize is then ignored.
DivuVovError DescriptorWriteBytesHeld(const FileIODescriptor *holder, uint64_t embeddedOffset,
                                      uint64_t embeddedSize, const uint8_t *bytes, size_t length,
                                      bool checkLines) {
  const char *path = FileIO_GetFileName(holder);
  bool embedded = embeddedOffset != 0;
  if (embedded && embeddedSize > UINT32_MAX) {
    Log(DSCPTR_PREFIX "%s: Embedded descriptor area of %" PRIu64 " bytes is too large.\n", path,
        embeddedSize);
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  bool tooLongForArea = embedded && length > embeddedSize;
  // The file reader cuts lines at DESCRIPTOR_MAX_LINE, so a longer one would come back in pieces
  // that no longer parse as the line written.
  bool lineTooLong = checkLines && StrUtil_LongestLineLength(reinterpret_cast<const char *>(bytes),
                                                             length) > DESCRIPTOR_MAX_LINE;
  if (tooLongForArea || lineTooLong) {
    Log(DSCPTR_PREFIX "The new descriptor file is longer than the embedded descriptor size.\n");
    // When both limits are broken, the missing space is the one reported.
    return DivuVov_MakeError(tooLongForArea ? DIVUVOV_NOSPACE : DIVUVOV_INVAL, 0, 0);
  }

  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = OpenForWriting(&file, holder);
  if (result != FILEIO_SUCCESS) {
    Log(DSCPTR_PREFIX "%s: Couldn't open descriptor file for writing: %s (%d).\n", path,
        FileIO_ErrorText(result), result);
    return ErrorFromFileIO(result);
  }

  DivuVovError error =
      embedded ? WriteEmbeddedArea(&file, path, embeddedOffset, embeddedSize, bytes, length)
               : ReplaceFile(&file, path, bytes, length);
  // Closed on success and failure alike. The file was opened by this function, while the holder
  // remains the caller's.
  if (FileIO_Close(&file)) {
    int errorNumber = FailureErrno();
    Log(DivuVov_IsFailure(error) ? DSCPTR_PREFIX
            "Additional error while closing descriptor \"%s\": %s (%d)\n"
                                 : DSCPTR_PREFIX "Error while closing descriptor \"%s\": %s (%d)\n",
        path, Err_ErrnoToString(errorNumber), errorNumber);
    if (DivuVov_IsSuccess(error)) {
      error = ErrorFromErrno(errorNumber);
    }
  }
  return error;
}

DivuVovError DescriptorWriteBytes(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                  const uint8_t *bytes, size_t length, bool checkLines) {
  // Wraps the path in a descriptor that carries just a name and is never opened itself, so that
  // both ways of naming the target share one writer.
  FileIODescriptor named;
  FileIO_Init(&named);
  FileIO_SetFileName(&named, path);
  DivuVovError error =
      DescriptorWriteBytesHeld(&named, embeddedOffset, embeddedSize, bytes, length, checkLines);
  FileIO_Cleanup(&named);
  return error;
}

const FileIODescriptor *DescriptorHolder(Descriptor *descriptor, FileIODescriptor *named) {
  const FileIODescriptor *held = &descriptor->descriptorFile;
  // The held descriptor is used only while its name still equals the record's path; after a change
  // of path it would lead to the old file.
  if (held->dirFd >= 0 && FileIO_GetFileName(held) != nullptr &&
      strcmp(FileIO_GetFileName(held), descriptor->path) == 0) {
    return held;
  }
  // Only this branch touches named. A caller that cleans it up afterwards must therefore
  // initialize it beforehand, as DescriptorWriteNormal does. The result may point to named, so
  // named has to live as long as the result is used.
  FileIO_Init(named);
  FileIO_SetFileName(named, descriptor->path);
  return named;
}

DivuVovError DescriptorWriteFile(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 const char *text, size_t length) {
  // Plain text goes out with the line check on, since it will be read back line by line.
  return DescriptorWriteBytes(path, embeddedOffset, embeddedSize,
                              reinterpret_cast<const uint8_t *>(text), length, true);
}

DivuVovError DescriptorWriteFileHeld(const FileIODescriptor *holder, uint64_t embeddedOffset,
                                     uint64_t embeddedSize, const char *text, size_t length) {
  return DescriptorWriteBytesHeld(holder, embeddedOffset, embeddedSize,
                                  reinterpret_cast<const uint8_t *>(text), length, true);
}

DivuVovError DescriptorWriteNormal(Descriptor *descriptor) {
  // A record without changes is not written, so whoever changes one must set dirty for the change
  // to reach the file.
  if (!descriptor->dirty) {
    return 0;
  }
  GrowBuf text;
  GrowBuf_Init(&text);
  DivuVovError error = DescriptorComposeNormal(descriptor, &text);
  if (DivuVov_IsSuccess(error)) {
    // Written where the open held the descriptor's directory, when it did.
    FileIODescriptor named;
    // Needed because DescriptorHolder may return the held file without touching named, and the
    // cleanup below runs either way.
    FileIO_Init(&named);
    error = DescriptorWriteFileHeld(DescriptorHolder(descriptor, &named),
                                    descriptor->embeddedOffset, descriptor->embeddedSize,
                                    reinterpret_cast<const char *>(text.data), text.length);
    FileIO_Cleanup(&named);
  }
  GrowBuf_Destroy(&text);
  if (DivuVov_IsSuccess(error)) {
    // Cleared only after a successful write. After a failure the record stays dirty, and a later
    // call tries again.
    descriptor->dirty = false;
  }
  return error;
}

namespace {

/* An encrypted container of the text, sealed with a new key safe for the ring. */
DivuVovError WriteContainer(const char *path, uint64_t offset, uint64_t size,
                            const std::string &text, KeySafeUserRing *ring) {
  // This safe serves only to seal the container and is destroyed before returning; the ring stays
  // with the caller.
  KeySafe *keySafe = nullptr;
  DivuVovError error = DescriptorNewContainerKeySafe(ring, &keySafe);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  EncryptedDescriptorHeader header = {};
  uint8_t *container = nullptr;
  size_t containerLength = 0;
  error = DescriptorAssembleEncrypted(text.data(), text.size(), &header, keySafe, &container,
                                      &containerLength);
  if (DivuVov_IsSuccess(error)) {
    // The line check is off, so a container is limited only by the size of its area.
    error = DescriptorWriteBytes(path, offset, size, container, containerLength, false);
  }
  // Still null if assembling failed before it allocated anything, and free accepts that.
  free(container);
  if (keySafe != nullptr) {
    KeySafe_Destroy(keySafe);
  }
  return error;
}

DivuVovError StoreText(const char *path, uint64_t offset, uint64_t size, const std::string &text,
                       KeySafeUserRing *containerRing) {
  // The ring alone decides the form: with one the text is sealed, without one it is stored as
  // plain text.
  if (containerRing != nullptr) {
    return WriteContainer(path, offset, size, text, containerRing);
  }
  return DescriptorWriteFile(path, offset, size, text.data(), text.size());
}

}  // namespace

// The text goes either into a file of its own or into the area inside the first extent, depending
// on descriptorPath. Other extents are not considered as a place for it.
DivuVovError DescriptorComposeFromCreateParam(const DescriptorCreateParams *params,
                                              DivuVovEncryption *encryption,
                                              const char *changeTrackPath,
                                              KeySafeUserRing *containerRing, bool objectBackend) {
  std::string text;
  DivuVovError error = 0;
  const char *createdPath = nullptr;

  if (params->descriptorPath != nullptr) {
    createdPath = params->descriptorPath;
    // The file has to exist first, because StoreText opens its target before replacing it. If
    // creation fails, the function returns without the unlink below, so a file that was already
    // there is not removed.
    error = DivuVov_CreateObjectFile(params->descriptorPath, params->permissionHint);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    error = DescriptorComposeCreateText(params, encryption, changeTrackPath, objectBackend, &text);
    if (DivuVov_IsSuccess(error)) {
      // Offset and size 0 select replacement of the whole file.
      error = StoreText(params->descriptorPath, 0, 0, text, containerRing);
    }
    if (DivuVov_IsFailure(error)) {
      /* The empty file made above is no descriptor: removed where it was made. */
      ObjLib_JudgedUnlink(params->descriptorPath);
      return error;
    }
  } else if (params->numExtents == 0) {
    Log(DSCPTR_PREFIX "Failed to compose extent lines.\n");
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  } else {
    const DescriptorCreateExtent *first = &params->extents[0];
    createdPath = first->fileName != nullptr ? first->fileName : "";
    // An area of 0 sectors means that the extent reserved no room for text.
    if (first->typeId == EXTENT_TYPE_SPARSE && first->descriptorAreaSectors != 0) {
      error =
          DescriptorComposeCreateText(params, encryption, changeTrackPath, objectBackend, &text);
      if (DivuVov_IsSuccess(error)) {
        // The parameters count sectors of 512 bytes and the writer takes bytes: an area of 20
        // sectors at sector 1 becomes 10240 bytes at offset 512.
        error = StoreText(first->fileName, first->descriptorAreaSector * 512,
                          first->descriptorAreaSectors * 512, text, containerRing);
      }
      if (DivuVov_IsFailure(error)) {
        // Unlike the branch above, nothing is removed here: the file is the extent itself and not
        // just a descriptor.
        return error;
      }
    } else if (first->typeId != EXTENT_TYPE_LEGACYZELT &&
               first->typeId != EXTENT_TYPE_LEGACYZELTSPARSE &&
               first->typeId != EXTENT_TYPE_LEGACYZELTRDM && first->typeId != EXTENT_TYPE_SPARSE) {
      /* Only legacy kinds carry their description in their own files. */
      Log(DSCPTR_PREFIX "\"%s\" : no place for the descriptor of extent type %u.\n", createdPath,
          first->typeId);
      // The legacy types in the test, and a sparse extent without an area, do not get here: they
      // return success with no text composed or written.
      return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
    }
  }
  Log(DSCPTR_PREFIX "\"%s\" : creation successful.\n", createdPath);
  return 0;
}
