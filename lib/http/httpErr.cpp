/*
 * HTTP library error texts.
 */
#include "errTable.h"
#include "http.h"
#include "log.h"

namespace {

// Turns HTTP library error codes into texts through a constant table. Http_Err2MsgString finds the
// message, which carries a message-id prefix, and Http_Err2String passes that result through
// ErrTable_StripMsgId.
constexpr ErrTableEntry httpErrorTable[] = {
    {HTTP_ERROR_SUCCESS, "SUCCESS", "@&!*@*@(msg.http.success)Success"},
    {HTTP_ERROR_NOTINITED, "NOTINITED", "@&!*@*@(msg.http.notinited)HTTP library not initialized"},
    {HTTP_ERROR_CONNECT, "CONNECT", "@&!*@*@(msg.http.connect)HTTP connection error"},
    {HTTP_ERROR_FILE_NOT_FOUND, "FILE_NOT_FOUND",
     "@&!*@*@(msg.http.fileNotFound)HTTP file not found error"},
    {HTTP_ERROR_INVAL, "INVAL", "@&!*@*@(msg.http.inval)Invalid parameters"},
    {HTTP_ERROR_IO, "IO", "@&!*@*@(msg.http.io)HTTP I/O failure after all retry attempts"},
    {HTTP_ERROR_ASOCK, "ASOCK", "@&!*@*@(msg.http.asock)HTTP socket error"},
    {HTTP_ERROR_CORRUPT_DATA, "CORRUPT_DATA",
     "@&!*@*@(msg.http.corruptData)Corrupt server response on connection"},
    {HTTP_ERROR_ERROR_RESPONSE, "ERROR_RESPONSE",
     "@&!*@*@(msg.http.errorResponse)Server sent error response"},
    {HTTP_ERROR_IO_TIMEOUT, "IO_TIMEOUT", "@&!*@*@(msg.http.ioTimeOut)HTTP I/O timed out"},
    {HTTP_ERROR_DISCONNECTED, "DISCONNECTED",
     "@&!*@*@(msg.http.disconnected)HTTP connection disconnected"},
    {HTTP_ERROR_GENERIC, "GENERIC", "@&!*@*@(msg.http.generic)HTTP error"},
};

}  // namespace

// Never returns null: a code without a table entry gets a fixed text in the same prefixed form, so
// callers can treat both results alike. The texts are constants and must not be freed.
const char *Http_Err2MsgString(int code) {
  const ErrTableEntry *entry = ErrTable_Lookup(httpErrorTable, code);
  if (entry != nullptr) {
    return entry->message;
  }
  // The fallback text does not contain the number, so this warning is where the unknown code stays
  // visible.
  Warning("%s: unknown error code: %d\n", "Http_Err2MsgString", code);
  return "@&!*@*@(msg.http.unknown)Unknown error";
}

const char *Http_Err2String(int code) {
  return ErrTable_StripMsgId(Http_Err2MsgString(code));
}
