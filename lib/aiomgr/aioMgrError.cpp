/*
 * AIO manager error values and their texts.
 */
#include <cerrno>

#include "aioMgr.h"
#include "err.h"
#include "errTable.h"
#include "fileIO.h"
#include "http.h"

namespace {

// Builds error values that hold a class and a detail in one 64-bit number, and turns them back
// into text. AIOMgr_MakeError first folds results that mean success to 0 and a read past the end
// to its own class, then packs the rest. AIOMgr_Err2MsgString splits a value again and asks errno,
// FileIO or HTTP for the text, or looks the class up in the table here. AIOMgr_Err2String gives
// the same text without its message id.
constexpr ErrTableEntry aioMgrErrorTable[] = {
    {AIOMGR_ERROR_SUCCESS, "SUCCESS",
     "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
    {AIOMGR_ERROR_ASYNC, "ASYNC", "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
    {AIOMGR_ERROR_INVALID, "INVALID", "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type"},
    {AIOMGR_ERROR_SECTORCHECK, "SECTORCHECK",
     "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed"},
    {AIOMGR_ERROR_ENDOFFILE, "ENDOFFILE",
     "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
    {AIOMGR_ERROR_CORRUPT, "CORRUPT", "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected"},
    {AIOMGR_ERROR_RDONLY, "RDONLY", "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file"},
    {AIOMGR_ERROR_AUTHD, "AUTHD", "@&!*@*@(msg.aiomgr.authd)Failed to open file using authd"},
    {AIOMGR_ERROR_UNSUPPORTED, "UNSUPPORTED",
     "@&!*@*@(msg.aiomgr.unsupported)Operation not supported"},
};

constexpr const char aioMgrUnknownText[] = "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error";

AIOMgrError AIOMgrPack(uint32_t errorClass, uint32_t detail) {
  // The class sits in the low 16 bits and must fit there, or it would run into the detail. The
  // detail is widened before the shift so that its high bits survive: class 3 with detail 5 gives
  // 0x50003.
  return uint64_t{errorClass} | uint64_t{detail} << 16;
}

}  // namespace

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] AIOMgrError AIOMgr_MakeError(uint32_t errorClass, uint32_t detail) {
  switch (errorClass) {
    case AIOMGR_ERROR_FILEIO:
      if (detail == FILEIO_SUCCESS) {
        return 0;
      }
      if (detail == FILEIO_ERROR) {
        // errno must still be that of the failed FileIO call, so a caller may not make another
        // system call between the failure and this conversion.
        int error = errno;
        /* A failure whose errno was lost stays a FileIO failure: never success. */
        return error == 0 ? AIOMgrPack(AIOMGR_ERROR_FILEIO, detail)
                          : AIOMgrPack(AIOMGR_ERROR_ERRNO, static_cast<uint32_t>(error));
      }
      if (detail == FILEIO_READ_ERROR_EOF) {
        return AIOMGR_ERROR_ENDOFFILE;
      }
      return AIOMgrPack(AIOMGR_ERROR_FILEIO, detail);
    case AIOMGR_ERROR_ERRNO:
    case AIOMGR_ERROR_HTTP:
      return detail == 0 ? 0 : AIOMgrPack(errorClass, detail);
    default:
      return AIOMgrPack(errorClass, detail);
  }
}

const char *AIOMgr_Err2MsgString(AIOMgrError error) {
  uint32_t errorClass = AIOMgr_ErrorClass(error);
  uint32_t detail = AIOMgr_ErrorDetail(error);
  switch (errorClass) {
    case AIOMGR_ERROR_ERRNO:
      return Err_ErrnoToString(static_cast<int>(detail));
    case AIOMGR_ERROR_FILEIO:
      /* The end marker has no text; a code past it gets FileIO's unknown-code text. */
      return FileIO_MsgError(static_cast<FileIOResult>(
          detail >= FILEIO_ERROR_LAST ? FILEIO_ERROR_LAST + 1 : static_cast<int>(detail)));
    case AIOMGR_ERROR_HTTP:
      return Http_Err2MsgString(static_cast<int>(detail));
    default: {
      // The detail plays no part here: two values of one class get the same text.
      const ErrTableEntry *entry = ErrTable_Lookup(aioMgrErrorTable, errorClass);
      return entry != nullptr ? entry->message : aioMgrUnknownText;
    }
  }
}

const char *AIOMgr_Err2String(AIOMgrError error) {
  return ErrTable_StripMsgId(AIOMgr_Err2MsgString(error));
}
