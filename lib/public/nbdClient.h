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

/* Transport kinds a connection string selects. */
enum NbdTransportKind : uint32_t {
  NBD_KIND_PLAIN = 0,       /* no scheme: the plain protocol over TCP */
  NBD_KIND_AUTHD = 1,       /* "authd://": the plain protocol behind the authorization service */
  NBD_KIND_TIRN_NFC = 2,    /* "tirn-nfc://" */
  NBD_KIND_HA_NFC = 3,      /* "ha-nfc://" */
  NBD_KIND_TIRN_NFCSSL = 4, /* "tirn-nfcssl://" */
  NBD_KIND_HA_NFCSSL = 5,   /* "ha-nfcssl://" */
  NBD_KIND_LOCAL_NFC = 6,   /* no scheme selects it: an NFC session to "localhost" */
};

/* Client flags of NBD_ClientOpen. */
constexpr uint32_t NBD_FLAG_WRITE_CACHE = 0x1;   /* remember written sectors for later reads */
constexpr uint32_t NBD_FLAG_CACHE_NO_DATA = 0x2; /* with the cache: keep no data */

/* The longest connection string, its terminator excluded. */
constexpr size_t NBD_CONNECTION_STRING_MAX = 1023;

/* A connection string taken apart: scheme, disk path "@" host ":" port, then "?" user "/"
 * password or "!" ticket. An IPv6 host is written in brackets. */
struct NbdConnectionParts {
  uint32_t kind;
  char diskPath[NBD_CONNECTION_STRING_MAX + 1];
  char host[NBD_CONNECTION_STRING_MAX + 1];
  int port;
  bool hasUser;   /* "?user/password" */
  bool hasTicket; /* "!ticket" */
  char user[NBD_CONNECTION_STRING_MAX + 1];
  char secret[NBD_CONNECTION_STRING_MAX + 1]; /* the password or the ticket */
};

/* NBD_ERR_MALFORMED_NAME (with a log line) unless the string parses; parts is wiped by
 * NbdWipeConnectionParts when no longer needed. */
NBDError NbdParseConnectionString(const char *connection, NbdConnectionParts *parts);
void NbdWipeConnectionParts(NbdConnectionParts *parts);
/* A new copy fit for logs and records: for the remote schemes everything from the "?" or "!"
 * after the host's ":" is cut off. */
char *NbdConnectionStringForLog(const char *connection);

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
/* Whether the transport offers the remote disk's data base at all: the plain protocol (kinds 0
 * and 1) answers every DDB request with NBD_ERR_DIVUVOV and nothing else. */
bool NBD_ClientOffersDDB(const NBD_Context *context);
/* The remote disk's keys (a NULL-terminated array of new texts, or NULL for none); 0, or
 * NBD_ERR_DIVUVOV without an out pointer. */
NBDError NBD_ClientDDBEnum(NBD_Context *context, char ***keys);

/* Process-wide time-outs of the plain protocol in seconds (600 at start). */
void NBD_SetReadTimeout(uint32_t seconds);
void NBD_SetWriteTimeout(uint32_t seconds);

/* The disk list of a plain-protocol server into buffer (at most bufferSize bytes). */
NBDError NBD_ClientGetDiskList(const char *host, int port, char *buffer, uint32_t bufferSize);
/* The extended disk list in a new zeroed buffer (*length bytes) that the caller frees. */
NBDError NBD_ClientGetExtendedDiskList(const char *host, int port, char **buffer, uint32_t *length);
