/*
 * Helpers of the foreign single-file extent kinds.
 */
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "divuVov.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "file.h"
#include "fileIO.h"
#include "foreignExtentInt.h"
#include "log.h"
#include "objLib.h"
#include "util.h"

namespace {

constexpr uint32_t kOpenBuffered = 0x10;
constexpr uint32_t kOpenNoLockRetries = 0x4000;

// The comparison is case sensitive and looks at the prefix alone.
bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

// Read access is added whatever the flags say. The lock retry count comes from the options unless
// the flags ask for none.
ObjLibError OpenWith(const char *path, uint32_t openFlags, const char *managerName,
                     uint32_t *handleId) {
  ObjLibOpenParams params = {};
  params.path = path;
  params.access = DivuVov_OpenFlagsToObjLib(openFlags) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.lockRetries =
      (openFlags & kOpenNoLockRetries) != 0 ? 0 : divuVovMiscOptions.openLockRetries;
  params.managerName = managerName;
  return ObjLib_Open(&params, handleId);
}

DivuVovError AsObjLibFailure(ObjLibError error) {
  return DivuVov_MakeError(DIVUVOV_OBJLIB, static_cast<uint32_t>(error),
                           static_cast<uint32_t>(error >> 32));
}

}  // namespace

// A null line is treated as empty text and so fails on the first quote. On failure the name is
// left untouched.
DivuVovError ForeignExtentLineFileName(const char *line, std::string *name,
                                       const char **failureText) {
  const char *text = line != nullptr ? line : "";
  const char *first = strchr(text, '"');
  if (first == nullptr) {
    *failureText = "Failed to parse first quote in extent line.";
    return Fail(DIVUVOV_INVALIDDISK);
  }
  const char *last = strrchr(text, '"');
  // With a single quote in the line both searches find the same character. An empty pair of quotes
  // passes and gives an empty name.
  if (last == first) {
    *failureText = "Failed to parse last quote in extent line.";
    return Fail(DIVUVOV_INVALIDDISK);
  }
  // The length leaves out both quotes: in a line that is just "disk.vhd" in quotes, they stand at
  // 0 and 9, giving 8 characters. Quotes inside the name are kept, since the search for the
  // closing one runs from the end.
  name->assign(first + 1, static_cast<size_t>(last - first - 1));
  return Success();
}

// Name a.vhd with directory /vms gives /vms/a.vhd. A slash is put in between without looking at
// the end of the directory, and with no directory the name comes back unchanged.
std::string ForeignExtentJoinPath(const std::string &name, const char *directory) {
  bool keepAsIs = File_IsFullPath(name.c_str()) || IsHttpPath(name.c_str()) ||
                  !ObjLib_IsDefaultType(name.c_str()) || directory == nullptr ||
                  directory[0] == '\0';
  return keepAsIs ? name : std::string(directory) + "/" + name;
}

DivuVovError ForeignExtentOpenObject(const char *prefix, const char *path, uint32_t openFlags,
                                     uint32_t *handleId, const char **failureText) {
  // The URL test comes first, so a URL gets the HTTP manager even when the buffered flag is set.
  const char *manager = IsHttpPath(path) ? divuVovMiscOptions.httpAIOMgrName
                        : (openFlags & kOpenBuffered) != 0
                            ? divuVovMiscOptions.defaultAIOMgrName
                            : divuVovMiscOptions.unbufferedAIOMgrName;
  ObjLibError error = OpenWith(path, openFlags, manager, handleId);
  if (ObjLib_IsSuccess(error)) {
    return Success();
  }
  // The retry makes sense only if another manager was tried first; a failure of the default
  // manager is returned straight away. URLs take this path as well, with the same log text.
  if (strcasecmp(manager, divuVovMiscOptions.defaultAIOMgrName) != 0) {
    Log("%sOpening unbuffered failed; trying Simple\n", prefix);
    // Buffered, as that manager serves: asked for direct access it would not answer.
    error =
        OpenWith(path, openFlags & ~OPEN_DIRECT, divuVovMiscOptions.defaultAIOMgrName, handleId);
    if (ObjLib_IsSuccess(error)) {
      return Success();
    }
  }
  *failureText = "ObjLib_Open failed";
  // After a retry this is the error of the second attempt; the first one is not kept.
  return AsObjLibFailure(error);
}

namespace {

// The request carries no completion, so the answer of the queue call is taken as the outcome of
// the transfer. The request and its entry live on this stack frame, which fits only a transfer
// that is over when the call returns.
DivuVovError TransferSync(uint32_t handleId, uint64_t offset, void *buffer, size_t length,
                          bool isWrite) {
  struct iovec entry = {buffer, length};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.isWrite = isWrite ? 1 : 0;
  request.offset = offset;
  request.numBytes = length;
  return DivuVov_MakeErrorFromObjLib(ObjLib_Queue(handleId, &request));
}

}  // namespace

DivuVovError ForeignExtentReadSync(uint32_t handleId, uint64_t offset, void *buffer,
                                   size_t length) {
  return TransferSync(handleId, offset, buffer, length, false);
}

DivuVovError ForeignExtentWriteSync(uint32_t handleId, uint64_t offset, const void *buffer,
                                    size_t length) {
  // The cast is needed because an iovec holds a non-const pointer; the write direction only reads
  // from the buffer.
  return TransferSync(handleId, offset, const_cast<void *>(buffer), length, true);
}

DivuVovError ForeignExtentFileSize(uint32_t handleId, uint64_t *size) {
  *size = 0;
  return DivuVov_MakeErrorFromObjLib(ObjLib_GetSize(handleId, size));
}

// The output is cleared first, so a caller sees null after a failure. Asking for the size is the
// one step whose failure is passed on. The record gets its own duplicate of the path and does not
// depend on the caller's string.
DivuVovError ForeignExtentGetFileInfo(uint32_t handleId, const char *path, ExtentFileInfo **info) {
  *info = nullptr;
  uint64_t fileSize = 0;
  DivuVovError error = ForeignExtentFileSize(handleId, &fileSize);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  *info = ExtentNewFileInfo(Util_SafeStrdup(path), fileSize);
  (*info)->fileSystemId = ObjLib_GetFileSystemID(handleId);
  return Success();
}

// A null name is logged as an empty one. The number shown is the low 32 bits of the error, and the
// display string is released here.
void ForeignExtentLogFailure(const char *prefix, const char *name, const char *what,
                             DivuVovError error, const char *text) {
  char *display = DivuVov_DisplayPath(name != nullptr ? name : "");
  Log("%s\"%s\" : failed to %s (%d): %s\n", prefix, display, what,
      static_cast<int>(error & 0xFFFFFFFF), text);
  free(display);
}
