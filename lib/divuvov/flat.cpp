/*
 * Flat extents: the extent's sectors lie one to one in a plain file or block device, from a
 * sector offset on.
 */
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cryptoSector.h"
#include "deviceCreate.h"
#include "diskLink.h"
#include "divuVovEncryption.h"
#include "divuVovInt.h"
#include "escape.h"
#include "extentCommon.h"
#include "file.h"
#include "fileIO.h"
#include "flatInt.h"
#include "iovector.h"
#include "log.h"
#include "util.h"

namespace {

constexpr uint32_t kFlatTypeId = 1;
constexpr uint32_t kOpenSkipBlockDevice = 0x1; /* OPEN_NOIO: a device needs no object */
constexpr uint32_t kOpenBuffered = 0x10;
// Lets an open succeed although the line asks for more sectors than the file holds.
constexpr uint32_t kOpenAcceptShortFile = 0x400;
constexpr uint32_t kOpenNoLockRetries = 0x4000;
constexpr uint32_t kOpenExtraParams = 0x40000;

// State of one open flat extent, filled by FlatExtentOpen and freed by FlatExtentClose. The head
// must stay the first member, because AsFlat casts the Extent pointer that the interface passes
// around directly to this type.
struct FlatExtent {
  Extent head;
  // False when a block device was opened with kOpenSkipBlockDevice. The handle id is then 0, and
  // transfers end with DIVUVOV_NOIO without reaching the storage layer.
  bool hasHandle;
  uint32_t handleId;
  // A reference of the extent's own, dropped on close. Null means no encryption, which
  // FlatExtentReadDirect requires.
  CryptoSectorKey *key;
  char *path;
  char *directory;
  uint64_t offset;          /* sector of the file where the extent's data begins */
  uint64_t sizeBytes;       /* numSectors * 512 */
  // Not refreshed after the open; direct reads check their range against this value.
  uint64_t fileBytes;       /* size of the file (or device) when opened */
  ObjLibSyncReader *reader; /* the object's reads on the calling thread, or NULL */
  void *hostRecord;         /* no host-specific record on this platform */
  bool hostFlag;
};

FlatExtent *AsFlat(Extent *extent) {
  return reinterpret_cast<FlatExtent *>(extent);
}

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decides both which manager opens the path and whether the parser leaves it without a directory
// prefix. The comparison is case sensitive.
bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

/* Strict unsigned decimal: digits only, no overflow. */
bool ParseUint64(const std::string &text, uint64_t *value) {
  if (text.empty()) {
    return false;
  }
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. For 18446744073709551616 the last
    // digit is 6, the limit is 1844674407370955160 and the result so far ends in 161, so the text
    // is refused; with a last digit of 5 the limit is 161 as well and the text passes.
    if (result > (UINT64_MAX - digit) / 10) {
      return false;
    }
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

std::string Unescape(std::string_view token) {
  size_t length = 0;
  char *undone = Escape_Undo('|', token.data(), token.size(), &length);
  // A token that cannot be unescaped is taken literally instead of failing the whole line.
  if (undone == nullptr) {
    return std::string(token);
  }
  // Built with the explicit length, because the unescaped bytes may include a NUL.
  std::string text(undone, length);
  free(undone);
  return text;
}

DivuVovError ParseFailure(const char *reason) {
  Log("DIVUVOV-FLAT  : %s: %s\n", "FlatExtentParseExtentLine", reason);
  return DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
}

void LogFailure(const char *name, const char *what, DivuVovError error, const char *text) {
  char *display = DivuVov_DisplayPath(name);
  Log("DIVUVOV-FLAT  : \"%s\" : failed to %s (%d): %s.\n", display, what,
      static_cast<int>(error & 0xFFFFFFFF), text);
  free(display);
}

/* The quoted name as the descriptor writes it: only the base name when the file lies in the
 * descriptor's directory; escaped instead of quoted when it holds a newline. */
std::string QuotedName(const char *path, const char *directory) {
  std::string name(path);
  if (directory != nullptr && directory[0] != '\0') {
    char *fileDirectory = nullptr;
    char *base = nullptr;
    File_GetPathName(path, &fileDirectory, &base);
    // The directories must match as text. With directory /vm, the path /vm/a.dat is written as
    // a.dat, and the parser puts /vm/ in front again when it reads the line.
    if (fileDirectory != nullptr && strcmp(fileDirectory, directory) == 0) {
      name = base;
    }
    free(fileDirectory);
    free(base);
  }
  if (name.find('\n') == std::string::npos) {
    return "\"" + name + "\"";
  }
  int escapeBytes[256] = {};
  // The name is written without quotes here, so these bytes would mislead the parser: a quote
  // would switch it to the quoted form, a blank or newline would end the token, and the bar
  // introduces an escape.
  escapeBytes[static_cast<unsigned char>('|')] = 1;
  escapeBytes[static_cast<unsigned char>('\n')] = 1;
  escapeBytes[static_cast<unsigned char>('"')] = 1;
  escapeBytes[static_cast<unsigned char>(' ')] = 1;
  escapeBytes[static_cast<unsigned char>('\t')] = 1;
  char *escaped = Escape_Do('|', escapeBytes, name.data(), name.size(), nullptr);
  std::string result = escaped != nullptr ? escaped : name;
  free(escaped);
  return result;
}

DivuVovError OpenObject(const char *path, uint32_t openFlags, const char *managerName,
                        uint32_t *handleId) {
  ObjLibOpenParams params = {};
  params.path = path;
  // Read access is added whatever the open flags ask for.
  params.access = DivuVov_OpenFlagsToObjLib(openFlags) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.lockRetries =
      (openFlags & kOpenNoLockRetries) != 0 ? 0 : divuVovMiscOptions.openLockRetries;
  params.managerName = managerName;
  if ((openFlags & kOpenExtraParams) != 0) {
    params.extra[0] = divuVovMiscOptions.openParam57;
    params.extra[1] = divuVovMiscOptions.openParam58;
    // Two options share this slot, the second shifted up by 8 bits: values 1 and 2 give 0x201.
    params.extra[2] = divuVovMiscOptions.openParam59 | divuVovMiscOptions.openParam60 << 8;
  }
  return ObjLib_Open(&params, handleId);
}

bool IsUnregisteredManager(ObjLibError error) {
  // The detail is classified only when the manager layer raised the error.
  return ObjLib_ErrorCode(error) == OBJLIB_AIOMGR &&
         AIOMgr_ErrorClass(ObjLib_ErrorDetail(error)) == AIOMGR_ERROR_INVALID;
}

bool IsNoPermission(ObjLibError error) {
  return ObjLib_ErrorCode(error) == OBJLIB_FILEIO && ObjLib_ErrorDetail(error) == 7;
}

/* Opens the extent's object: the manager by the path and open flags, retried once with the
 * default manager. */
DivuVovError FlatExtentOpenObject(const char *path, uint32_t openFlags, uint32_t *handleId,
                                  const char **failureText) {
  // An HTTP path decides first, whatever the buffering flag says; the flag then chooses between
  // the default and the unbuffered manager.
  const char *manager = IsHttpPath(path) ? divuVovMiscOptions.httpAIOMgrName
                        : (openFlags & kOpenBuffered) != 0
                            ? divuVovMiscOptions.defaultAIOMgrName
                            : divuVovMiscOptions.unbufferedAIOMgrName;
  ObjLibError error = OpenObject(path, openFlags, manager, handleId);
  if (ObjLib_IsSuccess(error)) {
    return Success();
  }
  // A missing manager is reported at once, without trying the default one.
  if (IsUnregisteredManager(error)) {
    Log("DIVUVOV-FLAT  : aiomgr '%s' not registered\n", manager);
    *failureText = "aiomgr not registered";
    // The 64-bit storage error is handed over in two halves, the low 32 bits first.
    return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                             static_cast<uint32_t>(error >> 32));
  }
  // No second attempt is made after a permission refusal, or when the default manager was the one
  // that just failed. After a failed retry, the error returned below is that of the second
  // attempt.
  if (!IsNoPermission(error) && strcasecmp(manager, divuVovMiscOptions.defaultAIOMgrName) != 0) {
    Log("DIVUVOV-FLAT  : Opening unbuffered failed; trying Simple\n");
    // Buffered, as that manager serves: asked for direct access it would not answer.
    error =
        OpenObject(path, openFlags & ~OPEN_DIRECT, divuVovMiscOptions.defaultAIOMgrName, handleId);
    if (ObjLib_IsSuccess(error)) {
      return Success();
    }
  }
  *failureText = "ObjLib_Open failed";
  return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                           static_cast<uint32_t>(error >> 32));
}

// Parses the line, opens and measures the object, and allocates the extent only when nothing can
// fail any more. An early return therefore has at most the parsed line and the handle to undo.
DivuVovError FlatExtentOpen(const ExtentLineInfo *info, const char *line, const char *directory,
                            size_t extraBytes, CryptoSectorKey *key, Extent **extent) {
  FlatExtentLine parsed = {};
  DivuVovError error = FlatExtentParseExtentLine(line, directory, &parsed);
  if (DivuVov_IsFailure(error)) {
    // A failed parse leaves nothing allocated in parsed, so there is no line to free here.
    LogFailure(line, "parse", error, "");
    return error;
  }
  bool blockDevice = DeviceCreate_IsBlockDevice(parsed.path);
  bool hasHandle = false;
  uint32_t handleId = 0;
  uint64_t fileBytes = 0;
  const char *failureText = "";

  // Only the combination of the flag and a block device skips the open. A regular file is opened
  // even with the flag set.
  if (!((info->openFlags & kOpenSkipBlockDevice) != 0 && blockDevice)) {
    error = FlatExtentOpenObject(parsed.path, info->openFlags, &handleId, &failureText);
    if (DivuVov_IsFailure(error)) {
      LogFailure(parsed.path, "open", error, failureText);
      FlatExtentFreeLine(&parsed);
      return error;
    }
    hasHandle = true;
    if (blockDevice) {
      uint64_t capacity = 0;
      error = DeviceCreate_GetCapacity(handleId, &capacity);
      failureText = "Couldn't get device facts";
      // The device capacity comes in sectors, while fileBytes counts bytes.
      fileBytes = capacity * 512;
    } else {
      ObjLibError sizeError = ObjLib_GetSize(handleId, &fileBytes);
      error = DivuVov_MakeErrorFromObjLib(sizeError);
      failureText = "Failed to get file size";
    }
    if (DivuVov_IsSuccess(error)) {
      /* offset + numSectors in bytes, refusing sums that do not fit. */
      uint64_t needed = parsed.offset + info->numSectors;
      bool fits =
          needed >= parsed.offset && needed <= UINT64_MAX / 512 && fileBytes >= needed * 512;
      // A file or device that reports size 0 is exempt from this check, as is an open with
      // kOpenAcceptShortFile.
      if ((info->openFlags & kOpenAcceptShortFile) == 0 && fileBytes != 0 && !fits) {
        error = DivuVov_MakeError(DIVUVOV_INVALIDDISK, 0, 0);
        failureText = "Size of extent in descriptor file larger than real size";
      }
    }
    if (DivuVov_IsFailure(error)) {
      // The result of this close is dropped so that the caller gets the error that stopped the
      // open.
      ObjLib_Close(&handleId);
      LogFailure(parsed.path, "open", error, failureText);
      FlatExtentFreeLine(&parsed);
      return error;
    }
  }

  auto *flat = AsFlat(ExtentAllocate(sizeof(FlatExtent), &flatExtentInterface, info, extraBytes));
  flat->hasHandle = hasHandle;
  flat->handleId = handleId;
  flat->key = key != nullptr ? CryptoSectorKey_Ref(key) : nullptr;
  // The path moves from the parsed line into the extent, so FlatExtentFreeLine must not run after
  // this; the partition UUID is not kept and is freed on its own below.
  flat->path = parsed.path;
  flat->directory = Util_SafeStrdup(directory);
  flat->offset = parsed.offset;
  flat->fileBytes = fileBytes;
  flat->reader = hasHandle ? ObjLib_GetSyncReader(handleId) : nullptr;
  free(parsed.partitionUUID);
  /* A line without a size takes the file's sectors from the line's file offset on. */
  uint64_t fileSectors = fileBytes / 512;
  // A file of 1048576 bytes has 2048 sectors; with offset 128, the extent gets 1920. The
  // comparison keeps the subtraction from wrapping when the offset lies past the file's end.
  if (flat->head.info.numSectors == 0 && hasHandle && fileSectors >= flat->offset) {
    flat->head.info.numSectors = fileSectors - flat->offset;
  }
  // Computed after the step above, so that it includes a size taken from the file.
  flat->sizeBytes = flat->head.info.numSectors * 512;
  *extent = &flat->head;
  return Success();
}

// Releases everything the extent owns even when closing the object fails, so the pointer is
// invalid after the call whatever it returns.
DivuVovError FlatExtentClose(Extent *extent) {
  FlatExtent *flat = AsFlat(extent);
  DivuVovError result = Success();
  if (flat->hasHandle) {
    // The close works on a copy because it takes the id by address, and the log line below still
    // needs the original value.
    uint32_t handleId = flat->handleId;
    ObjLibError error = ObjLib_Close(&handleId);
    // An errno failure is passed on unless it is EBADF, which counts as a successful close.
    if (ObjLib_ErrorCode(error) == OBJLIB_ERRNO && ObjLib_ErrorDetail(error) != EBADF) {
      Log("DIVUVOV-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n", "FlatExtentClose",
          static_cast<int>(flat->handleId), ObjLib_Err2String(error),
          static_cast<int>(ObjLib_ErrorDetail(error)));
      result = DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                                 static_cast<uint32_t>(error >> 32));
    }
  }
  if (flat->key != nullptr) {
    CryptoSectorKey_Release(flat->key);
  }
  free(flat->path);
  free(flat->directory);
  free(flat->hostRecord);
  free(flat);
  return result;
}

DivuVovError FlatExtentQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                               DiskLinkRequest *request, void *hook, uint32_t flags) {
  // Names this extent as the source of the whole vector; the transfer itself is the work of
  // FlatExtentRWv.
  return DiskLinkExtentIOToChain(link, requester, extent, iov, request, EXTENT_SOURCE_THIS, hook,
                                 flags);
}

// Returns DIVUVOV_ASYNC on every path, including failures. The real outcome reaches the caller
// through the request, so each path has to complete the request or its piece exactly once.
DivuVovError FlatExtentRWv(Extent *extent, void * /* parent */, IOV *iov,
                           DiskLinkRequest *request) {
  FlatExtent *flat = AsFlat(extent);
  uint64_t fileSector = flat->offset + iov->startSector;
  if (!flat->hasHandle) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_NOIO);
    return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
  }
  // A file sector below the offset means that the addition wrapped; the second test keeps the byte
  // position, sector times 512, within 64 bits.
  if (fileSector < flat->offset || fileSector > UINT64_MAX / 512) {
    DiskLink_RequestDone(request, iov->numBytes, DIVUVOV_OUTOFRANGE);
    return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
  }
  // Must exist before the transfer starts, because the completion callback receives it as its
  // argument.
  DiskLinkRequestPiece *piece = DiskLink_NewRequestPiece(request, iov->numBytes);
  // Two positions go down: the byte offset in the file, and the sector counted from the extent's
  // startSector. With offset 128, startSector 4096 and vector sector 10, they are 138 * 512 =
  // 70656 and 4106.
  ObjLibError answer =
      DivuVovEncryption_RWv(flat->key, flat->handleId, iov->entries, iov->numEntries, !iov->read,
                            fileSector * 512, iov->numBytes, DiskLink_RequestPieceDone, piece,
                            flat->head.info.startSector + iov->startSector);
  if (answer != OBJLIB_ASYNC) {
    /* The storage layer did not take the request, so it did not complete the piece. */
    DiskLink_RequestPieceDone(piece, 0, 0, answer);
  }
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
/* A plain read that the file holds whole goes straight to the storage object; anything else (an
 * encrypted extent, bytes past the file's end, a failure) is queued so that the queued path's
 * handling of it stays the only one. */
[[gnu::hot]] uint32_t FlatExtentReadDirect(Extent *extent, const IOV *iov) {
  FlatExtent *flat = AsFlat(extent);
  uint64_t fileSector = flat->offset + iov->startSector;
  // The size comparison comes before the subtraction, so that cannot go below zero. In a file of
  // 1048576 bytes, a 4096-byte read may start at file sector 2040 at the latest (byte 1044480);
  // from sector 2041 it is queued.
  if (!flat->hasHandle || flat->key != nullptr || iov->numBytes == 0 || fileSector < flat->offset ||
      fileSector > UINT64_MAX / 512 || iov->numBytes > flat->fileBytes ||
      fileSector * 512 > flat->fileBytes - iov->numBytes) {
    return EXTENT_DIRECT_QUEUE;
  }
  if (flat->reader != nullptr) {
    // A failed read is not reported from here; the answer makes the caller queue it, and the
    // queued path then produces the error.
    return ObjLib_ReadSync(flat->reader, iov->entries, iov->numEntries, fileSector * 512,
                           iov->numBytes)
               ? EXTENT_SOURCE_THIS
               : EXTENT_DIRECT_QUEUE;
  }
  // No callback is set, so the answer of the queue call is taken as the outcome of the read.
  ObjLibIORequest request = {};
  request.entries = iov->entries;
  request.numEntries = iov->numEntries;
  request.offset = fileSector * 512;
  request.numBytes = iov->numBytes;
  return ObjLib_IsSuccess(ObjLib_Queue(flat->handleId, &request)) ? EXTENT_SOURCE_THIS
                                                                  : EXTENT_DIRECT_QUEUE;
}

// Refuses allocation 5 without useObjParams; other combinations pass.
DivuVovError FlatExtentValidateCreateParams(const DivuVovExtentCreateParam *param) {
  if (param->allocation == 5 && !param->useObjParams) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  return Success();
}

// Adds the space the new extent will take to the tally for its file system, and reports whether
// the file system can hold a file of that length. A block device passes at once and adds nothing.
DivuVovError FlatExtentIsFileSizeSupported(const DivuVovExtentCreateParam *param,
                                           DivuVovFileSystemSpace **tally, bool *supported) {
  if (DeviceCreate_IsBlockDevice(param->fileName)) {
    *supported = true;
    return Success();
  }
  // Allocations other than 5 count a single sector, whatever the length.
  uint64_t neededSectors = 1;
  if (param->allocation == 5) {
    if (param->useObjParams) {
      neededSectors = param->length;
    } else {
      int64_t currentBytes = File_GetSizeByPath(param->fileName);
      // A size of zero or below, as for a file that cannot be measured, counts as no sectors
      // present.
      uint64_t currentSectors = currentBytes > 0 ? static_cast<uint64_t>(currentBytes) / 512 : 0;
      // Only the growth counts: for a length of 4096 sectors and an existing file of 1048576
      // bytes, 2048 sectors are added. A file that is already long enough adds 0.
      neededSectors = param->length > currentSectors ? param->length - currentSectors : 0;
    }
  }
  // The tally gets the space still needed, whereas the size test below takes the full length.
  DivuVov_AddFileSystemSpace(tally, param->fileName, neededSectors * 512);
  *supported = File_SupportsFileSize(param->fileName, param->length * 512);
  return Success();
}

char *FlatExtentGetExtentLine(const DivuVovExtentCreateParam *param, const char *directory) {
  // For a.dat at offset 0 the line is FLAT "a.dat" 0, ending in a newline. The caller receives a
  // heap copy.
  std::string line = "FLAT " + QuotedName(param->fileName, directory) + " " +
                     std::to_string(param->backingFileOffset) + "\n";
  return Util_SafeStrdup(line.c_str());
}

char *FlatExtentGetQuotedFileName(Extent *extent) {
  FlatExtent *flat = AsFlat(extent);
  // The same name and offset as in the extent line, without the leading keyword and the newline.
  std::string text = QuotedName(flat->path, flat->directory) + " " + std::to_string(flat->offset);
  return Util_SafeStrdup(text.c_str());
}

DivuVovError FlatExtentGetInfo(Extent *extent, ExtentInfo **info) {
  FlatExtent *flat = AsFlat(extent);
  // The name is duplicated because ExtentNewInfo takes it over and frees it on failure, while
  // flat->path has to stay with the extent.
  return ExtentNewInfo(extent, flat->path, Util_SafeStrdup(flat->path), extent->info.numSectors,
                       kFlatTypeId, info);
}

DivuVovError FlatExtentSetFileName(Extent *extent, const char *fileName) {
  FlatExtent *flat = AsFlat(extent);
  // The equality test also covers a caller that passes the extent's own path, which would
  // otherwise be freed before it is copied.
  if (fileName == nullptr || strcmp(fileName, flat->path) == 0) {
    return Success();
  }
  // Only the recorded name changes; the open handle stays as it is and no file is renamed.
  free(flat->path);
  flat->path = Util_SafeStrdup(fileName);
  return Success();
}

uint8_t FlatExtentWaitForIO(Extent *extent) {
  FlatExtent *flat = AsFlat(extent);
  if (!flat->hasHandle) {
    return 0;
  }
  return static_cast<uint8_t>(ObjLib_Wait(flat->handleId, nullptr, nullptr));
}

DivuVovError FlatExtentSetCachingMode(Extent *extent, uint32_t mode) {
  FlatExtent *flat = AsFlat(extent);
  // Mode 3 switches forced synchronous mode on and mode 2 switches it off. Other modes, or an
  // extent without a handle, succeed without any effect.
  if (flat->hasHandle && (mode == 2 || mode == 3)) {
    ObjLib_ForceSyncMode(flat->handleId, mode == 3);
  }
  return Success();
}

DivuVovError FlatExtentSync(Extent *extent) {
  FlatExtent *flat = AsFlat(extent);
  if (!flat->hasHandle) {
    return Success();
  }
  return DivuVov_MakeErrorFromObjLib(ObjLib_Sync(flat->handleId));
}

DivuVovError FlatExtentGetSpaceInfo(Extent *extent, ExtentSpaceInfo *space) {
  FlatExtent *flat = AsFlat(extent);
  // Sectors map one to one to the file, so the size, the allocated and the used bytes are reported
  // as the same number.
  space->sizeBytes = flat->sizeBytes;
  space->allocatedBytes = flat->sizeBytes;
  space->usedBytes = flat->sizeBytes;
  return Success();
}

DivuVovError FlatExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  FlatExtent *flat = AsFlat(extent);
  auto *record = static_cast<ExtentFileInfo *>(Util_SafeCalloc(1, sizeof(ExtentFileInfo)));
  record->fileName = Util_SafeStrdup(flat->path);
  // This is the size of the extent, not of the file, which may hold other data before the offset.
  record->sizeBytes = flat->sizeBytes;
  record->fileSystemId = flat->handleId != 0 ? ObjLib_GetFileSystemID(flat->handleId) : nullptr;
  *info = record;
  return Success();
}

}  // namespace

// Reads a path, an offset and optionally the partitionUUID key with its value. The fields of
// parsed are filled only after the last check, so a failure leaves it empty with nothing to free.
DivuVovError FlatExtentParseExtentLine(const char *line, const char *directory,
                                       FlatExtentLine *parsed) {
  *parsed = {};
  std::string_view text(line != nullptr ? line : "");
  std::string path;
  std::string_view rest;
  size_t firstQuote = text.find('"');
  if (firstQuote != std::string_view::npos) {
    // The name runs from the first quote to the last one, so it may contain quotes itself. Text
    // between the quotes is taken as it stands, without unescaping.
    size_t lastQuote = text.rfind('"');
    if (lastQuote == firstQuote) {
      return ParseFailure("Missing double-quote after file path");
    }
    path = std::string(text.substr(firstQuote + 1, lastQuote - firstQuote - 1));
    rest = text.substr(lastQuote + 1);
  } else {
    rest = text;
  }

  std::vector<std::string> tokens;
  /* At most four tokens with the path: path, offset, key and value. */
  size_t maxTokens = firstQuote != std::string_view::npos ? 3 : 4;
  size_t at = 0;
  while (tokens.size() < maxTokens) {
    while (at < rest.size() && IsSeparator(rest[at])) {
      at++;
    }
    if (at >= rest.size()) {
      break;
    }
    size_t end = at;
    while (end < rest.size() && !IsSeparator(rest[end])) {
      end++;
    }
    // Unescaping comes after splitting, so an escaped blank stays inside its token.
    tokens.push_back(Unescape(rest.substr(at, end - at)));
    at = end;
  }
  if (firstQuote == std::string_view::npos && !tokens.empty()) {
    path = tokens.front();
    tokens.erase(tokens.begin());
  }
  /* Escapes can produce a NUL byte; the name ends there as it would in the file layer. */
  path = std::string(path.c_str());

  if (path.empty()) {
    return ParseFailure("Missing file path");
  }
  if (tokens.empty()) {
    return ParseFailure("Missing offset");
  }
  uint64_t offset = 0;
  if (!ParseUint64(tokens[0], &offset)) {
    return ParseFailure("Invalid offset");
  }
  // Only the partitionUUID key demands a value; an unknown key is ignored.
  if (tokens.size() >= 2 && tokens[1] == "partitionUUID" && tokens.size() < 3) {
    return ParseFailure("Missing partition UUID");
  }

  // A full path, a URL, a name of another object type, or a missing directory leaves the path
  // unchanged. Otherwise disk.dat with directory /vm becomes /vm/disk.dat.
  bool keepAsIs = File_IsFullPath(path.c_str()) || IsHttpPath(path.c_str()) ||
                  !ObjLib_IsDefaultType(path.c_str()) || directory == nullptr ||
                  directory[0] == '\0';
  if (!keepAsIs) {
    path = std::string(directory) + "/" + path;
  }
  parsed->path = Util_SafeStrdup(path.c_str());
  parsed->offset = offset;
  if (tokens.size() >= 3 && tokens[1] == "partitionUUID") {
    parsed->partitionUUID = Util_SafeStrdup(tokens[2].c_str());
  }
  return Success();
}

// Clears the record after freeing it, so a second call finds only null pointers.
void FlatExtentFreeLine(FlatExtentLine *parsed) {
  free(parsed->path);
  free(parsed->partitionUUID);
  *parsed = {};
}

// The table through which the flat functions are reached. The entries have to follow the member
// order of ExtentInterface, as C++ demands of designated initializers. nativeClone is null instead
// of a DoNothing function, so it must be tested before a call.
const ExtentInterface flatExtentInterface = {
    .name = "flat",
    .open = FlatExtentOpen,
    .close = FlatExtentClose,
    .queueIO = FlatExtentQueueIO,
    .rwv = FlatExtentRWv,
    .validateCreateParams = FlatExtentValidateCreateParams,
    .isFileSizeSupported = FlatExtentIsFileSizeSupported,
    .create = FlatCommonExtentCreate,
    .getExtentLine = FlatExtentGetExtentLine,
    .getQuotedFileName = FlatExtentGetQuotedFileName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = FlatExtentGetInfo,
    .setFileName = FlatExtentSetFileName,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = DoNothingNotReached,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = FlatExtentWaitForIO,
    .setCachingMode = FlatExtentSetCachingMode,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = FlatExtentSync,
    .getSpaceInfo = FlatExtentGetSpaceInfo,
    .getFileInfo = FlatExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = FlatExtentReadDirect,
};
