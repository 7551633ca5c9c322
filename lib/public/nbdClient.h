/*
 * The NBD client of remote disks: the connection of an NBD extent, its result codes and their
 * texts.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "divuVovError.h"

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

/* One open remote disk: its connection and transport. */
struct NBD_Context;

/* What the open of a remote disk tells about it. */
struct NbdOpenInfo {
  uint64_t sizeBytes;
  uint32_t sectorSize;
  uint64_t capacity; /* sectors */
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

/* Connects to the remote disk a connection string names and opens it. 0 with the context and
 * its information; NBD_ERR_DIVUVOV with the cause in *error; another code otherwise. */
NBDError NBD_ClientOpen(const char *connection, uint32_t flags, uint32_t openFlags,
                        NBD_Context **context, NbdOpenInfo *info, DivuVovError *error);
/* Reads or writes numEntries vectors from startSector on; each length a multiple of 512. The
 * transfer has finished when they return. */
NBDError NBDReadWrapper(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                        struct iovec *entries, DivuVovError *error);
NBDError NBDWriteWrapper(NBD_Context *context, uint64_t startSector, uint32_t numEntries,
                         struct iovec *entries, DivuVovError *error);
/* Closes the remote disk, disconnects and frees the context. */
NBDError NBD_ClientClose(NBD_Context *context, DivuVovError *error);
/* One disk-database value of the remote disk (*value a new text, or NULL). */
NBDError NBD_ClientDDBGet(NBD_Context *context, const char *key, char **value);
NBDError NBD_ClientDDBSet(NBD_Context *context, const char *key, const char *value);
/* The remote disk's keys (a NULL-terminated array of new texts, or NULL for none); 0, or
 * NBD_ERR_DIVUVOV without an out pointer. */
NBDError NBD_ClientDDBEnum(NBD_Context *context, char ***keys);
