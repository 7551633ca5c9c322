/*
 * The NBD client of remote disks: its result codes and their texts.
 */
#pragma once

enum NBDError : int {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_GENERIC = 1,
  NBD_ERR_INVALID_INPUT = 2,
  NBD_ERR_INSUFFICIENT_RESOURCES = 3,
  NBD_ERR_SYSTEM_CALL = 4,
  NBD_ERR_MALFORMED_NAME = 5,
  NBD_ERR_HANDSHAKE = 6,
  NBD_ERR_SOCKET_CREATION = 7,
  NBD_ERR_HOSTNAME_LOOKUP = 8,
  NBD_ERR_NETWORK_CONNECT = 9,
  NBD_ERR_SOCKET_IO = 10,
  NBD_ERR_DEVICE_SERVER = 11,
  NBD_ERR_LOST_CONNECTION = 12,
  NBD_ERR_HASHFILE_VOLUME = 13,
  NBD_ERR_HASHFILE_CREATION = 14,
  NBD_ERR_HASHFILE_INIT = 15,
  NBD_ERR_HASHFILE_IO = 16,
  NBD_ERR_WRITE_FAILED = 17,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_DIVUVOV = 19, /* the disk-library error in the out parameter tells the cause */
};

/* "@&!*@*@(msg.nbd.<name>)<name>" for codes 0 to 19, else the "invalid" text; static. */
const char *NBD_Err2MsgString(int code);
/* The same text without the message id. */
const char *NBD_Err2String(int code);
