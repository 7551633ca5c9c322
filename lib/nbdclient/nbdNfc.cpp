/*
 * NBD over NFC: until the NFC file-server client is part of the build, these transports cannot
 * connect; every slot refuses.
 */
#include <cstring>

#include "log.h"
#include "nbdClient.h"
#include "nbdClientInt.h"

namespace {

NBDError Refuse(char **errorText) {
  if (errorText != nullptr) {
    *errorText = strdup("NFC transport not available");
  }
  return NBD_ERR_NETWORK_CONNECT;
}

}  // namespace

NBDError NbdNfcConnectHa(NBD_Context *, const char *, int, const char *, const char *,
                         char **errorText) {
  return Refuse(errorText);
}

NBDError NbdNfcConnectTirn(NBD_Context *, const char *, int, const char *, const char *,
                           char **errorText) {
  return Refuse(errorText);
}

NBDError NbdNfcConnectLocal(NBD_Context *, const char *, int, const char *, const char *,
                            char **errorText) {
  return Refuse(errorText);
}

NBDError NbdNfcOpen(NBD_Context *, const char *, uint32_t, NbdOpenInfo *, DivuVovError *) {
  return NBD_ERR_GENERIC;
}

NBDError NbdNfcRead(NBD_Context *, uint64_t, NbdBuffer, DivuVovError *) {
  return NBD_ERR_GENERIC;
}

NBDError NbdNfcWrite(NBD_Context *, uint64_t, NbdBuffer, DivuVovError *) {
  return NBD_ERR_GENERIC;
}

NBDError NbdNfcClose(NBD_Context *, DivuVovError *) {
  return NBD_ERR_SUCCESS;
}

void NbdNfcDisconnect(NBD_Context *) {}

NBDError NbdNfcDDBGet(NBD_Context *, const char *, char **) {
  return NBD_ERR_DIVUVOV;
}

NBDError NbdNfcDDBSet(NBD_Context *, const char *, const char *) {
  return NBD_ERR_DIVUVOV;
}

NBDError NbdNfcDDBEnum(NBD_Context *, char ***) {
  return NBD_ERR_DIVUVOV;
}
