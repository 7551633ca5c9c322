/*
 * The NBD client's connection record and the slot functions of its transports.
 */
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "nbdClient.h"

struct SSLSocket;
struct SSLVerifyParam;
struct CnxConnection;
struct NfcSession;

/* One buffer a read or write slot moves. */
struct NbdBuffer {
  uint8_t *data;
  size_t length;
};

struct NbdSlots {
  NBDError (*connect)(NBD_Context *context, const char *host, int port, const char *user,
                      const char *secret, char **errorText);
  NBDError (*open)(NBD_Context *context, const char *path, uint32_t openFlags, NbdOpenInfo *info,
                   DivuVovError *error);
  NBDError (*read)(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                   DivuVovError *error);
  NBDError (*write)(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                    DivuVovError *error);
  NBDError (*close)(NBD_Context *context, DivuVovError *error);
  void (*disconnect)(NBD_Context *context);
  NBDError (*ddbGet)(NBD_Context *context, const char *key, char **value);
  NBDError (*ddbSet)(NBD_Context *context, const char *key, const char *value);
  NBDError (*ddbEnum)(NBD_Context *context, char ***keys);
};

constexpr uint32_t NBD_SECTOR_SIZE = 512;

struct NBD_Context {
  SSLSocket *socket;
  uint32_t kind;
  NbdSlots slots;
  CnxConnection *connection;
  NfcSession *session;
  uint32_t flags;
  /* Sectors written through this context (write cache); data only without NBD_FLAG_CACHE_NO_DATA.
   * Every cached write has reached the server first. */
  std::unordered_map<uint64_t, std::array<uint8_t, NBD_SECTOR_SIZE>> *cache;
  uint64_t cachedCount;
  int32_t outstandingWrites;
  bool failed;
};

/* Plain protocol (kinds 0 and 1). */
NBDError NBDConnect(NBD_Context *context, const char *host, int port, const char *user,
                    const char *secret, char **errorText);
NBDError NbdAuthdConnect(NBD_Context *context, const char *host, int port, const char *user,
                         const char *secret, char **errorText);
NBDError NBDOpen(NBD_Context *context, const char *path, uint32_t openFlags, NbdOpenInfo *info,
                 DivuVovError *error);
NBDError NBDRead(NBD_Context *context, uint64_t startSector, NbdBuffer buffer, DivuVovError *error);
NBDError NBDWrite(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                  DivuVovError *error);
NBDError NBDClose(NBD_Context *context, DivuVovError *error);
void NBDDisconnect(NBD_Context *context);
NBDError NBDDDBGet(NBD_Context *context, const char *key, char **value);
NBDError NBDDDBSet(NBD_Context *context, const char *key, const char *value);
NBDError NBDDDBEnum(NBD_Context *context, char ***keys);
NBDError NbdSocketWrite(SSLSocket *socket, const void *buffer, size_t length);
NBDError NbdSocketRead(SSLSocket *socket, void *buffer, size_t length);
NBDError NbdDrainWriteReplies(NBD_Context *context);
/* The record a connection to host judges the service's certificate by: the host, and the
 * thumbprint kept for it in the SSL identity memory database (from the ticket) when there is
 * one; that mapping is released. */
void NbdFillVerifyRecord(const char *host, SSLVerifyParam *verify);

/* NFC transport (kinds 2 to 6). */
NBDError NbdNfcConnectHa(NBD_Context *context, const char *host, int port, const char *user,
                         const char *secret, char **errorText);
NBDError NbdNfcConnectTirn(NBD_Context *context, const char *host, int port, const char *user,
                           const char *secret, char **errorText);
NBDError NbdNfcConnectLocal(NBD_Context *context, const char *host, int port, const char *user,
                            const char *secret, char **errorText);
NBDError NbdNfcOpen(NBD_Context *context, const char *path, uint32_t openFlags, NbdOpenInfo *info,
                    DivuVovError *error);
NBDError NbdNfcRead(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                    DivuVovError *error);
NBDError NbdNfcWrite(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                     DivuVovError *error);
NBDError NbdNfcClose(NBD_Context *context, DivuVovError *error);
void NbdNfcDisconnect(NBD_Context *context);
NBDError NbdNfcDDBGet(NBD_Context *context, const char *key, char **value);
NBDError NbdNfcDDBSet(NBD_Context *context, const char *key, const char *value);
NBDError NbdNfcDDBEnum(NBD_Context *context, char ***keys);
