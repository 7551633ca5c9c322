/*
 * Storage-object error values and their texts.
 */
#include <cerrno>

#include "aioMgr.h"
#include "err.h"
#include "errTable.h"
#include "fileIO.h"
#include "objLib.h"

namespace {

// Packs failures from several layers into one 64-bit value and turns that value back into text.
// ObjLib_MakeError first unwraps async-manager and FileIO results, so an end of file becomes
// OBJLIB_READEOF whichever of the two reported it. ObjLib_Err2MsgString splits the value again and
// asks the layer that owns the code for its text; codes owned here come from this table.
// ObjLib_Err2String gives the same text without the message-id prefix.
constexpr ErrTableEntry objLibErrorTable[] = {
    {OBJLIB_SUCCESS, "SUCCESS", "@&!*@*@(msg.objlib.success)Success"},
    {OBJLIB_READEOF, "READEOF", "@&!*@*@(msg.objlib.readeof)Read beyond end of object"},
    {OBJLIB_READONLY, "READONLY", "@&!*@*@(msg.objlib.readonly)Read only object"},
    {OBJLIB_INVALOBJID, "INVALOBJID", "@&!*@*@(msg.objlib.invalObjID)Invalid object ID"},
    {OBJLIB_INVALID, "INVALID",
     "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid"},
    {OBJLIB_INVALIDBE, "INVALIDBE", "@&!*@*@(msg.objlib.invalidBE)Invalid object backend"},
    {OBJLIB_UNSUPPORTED, "UNSUPPORTED", "@&!*@*@(msg.objlib.unsupp)Operation not supported"},
    {OBJLIB_UNSUPPORTEDVERSION, "UNSUPPORTEDVERSION",
     "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different than the "
     "version supported by this program"},
    {OBJLIB_UNINIT, "UNINIT", "@&!*@*@(msg.objlib.uninit)Object library has not been initialized"},
};

constexpr const char objLibUnknownText[] =
    "@&!*@*@(msg.objlib.unknown)Invalid object library error";

// The code takes the low 16 bits and the detail the rest: code 5 with detail 2 gives 0x20005. A
// wider code would run into the detail, and the top 16 bits of the detail are shifted out.
ObjLibError ObjLibPack(uint32_t code, uint64_t detail) {
  return uint64_t{code} | detail << 16;
}

ObjLibError ObjLibFromFileIO(uint64_t result) {
  if (result == FILEIO_SUCCESS) {
    return 0;
  }
  if (result == FILEIO_ERROR) {
    // errno names the cause until another call changes it, so a FILEIO_ERROR has to be converted
    // on the failing thread before other work.
    int error = errno;
    /* A failure whose errno was lost stays a FileIO failure: never success. */
    return error == 0 ? ObjLibPack(OBJLIB_FILEIO, result)
                      : ObjLibPack(OBJLIB_ERRNO, static_cast<uint32_t>(error));
  }
  if (result == FILEIO_READ_ERROR_EOF) {
    return OBJLIB_READEOF;
  }
  return ObjLibPack(OBJLIB_FILEIO, result);
}

}  // namespace

ObjLibError ObjLib_MakeError(uint32_t code, uint64_t detail) {
  switch (code) {
    case OBJLIB_FILEIO:
      return ObjLibFromFileIO(detail);
    case OBJLIB_ERRNO:
      return detail == 0 ? 0 : ObjLibPack(OBJLIB_ERRNO, detail);
    case OBJLIB_AIOMGR:
      switch (AIOMgr_ErrorClass(detail)) {
        case AIOMGR_ERROR_SUCCESS:
          return 0;
        case AIOMGR_ERROR_ERRNO:
          // Goes back through the errno case, so a detail of 0 ends as success here too.
          return ObjLib_MakeError(OBJLIB_ERRNO, AIOMgr_ErrorDetail(detail));
        case AIOMGR_ERROR_FILEIO:
          return ObjLibFromFileIO(AIOMgr_ErrorDetail(detail));
        case AIOMGR_ERROR_ENDOFFILE:
          return OBJLIB_READEOF;
        case AIOMGR_ERROR_UNSUPPORTED:
          return OBJLIB_UNSUPPORTED;
        default:
          // A class without a counterpart here keeps the manager's whole value as detail, which
          // ObjLib_Err2MsgString later hands back to the manager.
          return ObjLibPack(OBJLIB_AIOMGR, detail);
      }
    default:
      return ObjLibPack(code, detail);
  }
}

const char *ObjLib_Err2MsgString(ObjLibError error) {
  uint64_t detail = ObjLib_ErrorDetail(error);
  switch (ObjLib_ErrorCode(error)) {
    case OBJLIB_AIOMGR:
      return AIOMgr_Err2MsgString(detail);
    case OBJLIB_FILEIO:
      /* The end marker has no text; a code past it gets FileIO's unknown-code text. */
      return FileIO_MsgError(static_cast<FileIOResult>(
          detail >= FILEIO_ERROR_LAST ? FILEIO_ERROR_LAST + 1 : static_cast<int>(detail)));
    case OBJLIB_ERRNO:
      return Err_ErrnoToString(static_cast<int>(detail));
    default: {
      const ErrTableEntry *entry = ErrTable_Lookup(objLibErrorTable, ObjLib_ErrorCode(error));
      return entry != nullptr ? entry->message : objLibUnknownText;
    }
  }
}

const char *ObjLib_Err2String(ObjLibError error) {
  return ErrTable_StripMsgId(ObjLib_Err2MsgString(error));
}
