/*
 * NBD client result texts: the message id is "msg.nbd." and the code's name, the text the name.
 */
#include "errTable.h"
#include "nbdClient.h"

namespace {

// The enumerator's own spelling supplies the number, the name and the message, so the three cannot
// drift apart in a row.
#define NBD_ROW(name) \
  { name, #name, "@&!*@*@(msg.nbd." #name ")" #name }

// A code without a row here is reported as invalid by NBD_Err2MsgString, so a new result code
// needs its row too.
constexpr ErrTableEntry nbdErrorTable[] = {
    NBD_ROW(NBD_ERR_SUCCESS),           NBD_ROW(NBD_ERR_GENERIC),
    NBD_ROW(NBD_ERR_INVALID_INPUT),     NBD_ROW(NBD_ERR_INSUFFICIENT_RESOURCES),
    NBD_ROW(NBD_ERR_SYSTEM_CALL),       NBD_ROW(NBD_ERR_MALFORMED_NAME),
    NBD_ROW(NBD_ERR_HANDSHAKE),         NBD_ROW(NBD_ERR_SOCKET_CREATION),
    NBD_ROW(NBD_ERR_HOSTNAME_LOOKUP),   NBD_ROW(NBD_ERR_NETWORK_CONNECT),
    NBD_ROW(NBD_ERR_SOCKET_IO),         NBD_ROW(NBD_ERR_DEVICE_SERVER),
    NBD_ROW(NBD_ERR_LOST_CONNECTION),   NBD_ROW(NBD_ERR_HASHFILE_VOLUME),
    NBD_ROW(NBD_ERR_HASHFILE_CREATION), NBD_ROW(NBD_ERR_HASHFILE_INIT),
    NBD_ROW(NBD_ERR_HASHFILE_IO),       NBD_ROW(NBD_ERR_WRITE_FAILED),
    NBD_ROW(NBD_ERR_NOT_IMPLEMENTED),   NBD_ROW(NBD_ERR_DIVUVOV),
};

#undef NBD_ROW

}  // namespace

// Gives a usable string for unknown codes as well, so callers can print the result without a null
// check.
const char *NBD_Err2MsgString(int code) {
  const ErrTableEntry *entry = ErrTable_Lookup(nbdErrorTable, code);
  return entry != nullptr ? entry->message : "@&!*@*@(msg.nbd.invalid)invalid NBD error code";
}

// Shares the lookup above, fallback included, and drops the message id in front of the text.
const char *NBD_Err2String(int code) {
  return ErrTable_StripMsgId(NBD_Err2MsgString(code));
}
