/*
 * Test support: this system's NFC server on a connection the authorization-service double
 * granted, serving the files under one directory until the client ends the session.
 */
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "authdDouble.h"
#include "nfcSession.h"

namespace nfc_behind_authd {

/* Allows the paths below the directory data points at (a std::string) only. */
inline bool AllowUnder(void *data, const char *path, uint32_t) {
  const std::string *root = static_cast<const std::string *>(data);
  return strncmp(path, root->c_str(), root->size()) == 0 && path[root->size()] == '/';
}

/* The server loop on the plain socket behind the dropped TLS, or, for a service the double
 * granted with a TLS handshake of its own (tls), inside that TLS stream; the client token the
 * service's exchange made is checked on the first message. */
inline void Serve(SSLSocket *socket, AuthdDouble *service, std::string *root, bool tls = false) {
  NfcSession *server = nullptr;
  if (NfcNet_MakeSessionFromFd(&server, false, true, dup(SSL_GetFd(socket)), nullptr, nullptr,
                               nullptr, nullptr) != NFC_SUCCESS) {
    return;
  }
  auto *handle = static_cast<NfcNetTcpHandle *>(server->netHandle);
  SSLSocket *plain = handle->socket;
  if (tls) {
    handle->socket = socket;  // lent for the session; the double closes it
    handle->tls = true;       // so that every send makes TLS records, never a raw writev
  }
  std::string token = service->ClientToken();
  if (!token.empty()) {
    Nfc_SetClientToken(server, token.c_str());
  }
  Nfc_SetPermissionCallback(server, AllowUnder, root);
  (void)NfcServerLoop(server, nullptr, nullptr);
  handle->socket = plain;
  handle->tls = false;
  if (tls) {
    server->connected = false;  // a goodbye in clear would break into the TLS stream
  }
  Nfc_FreeSession(server);
}

}  // namespace nfc_behind_authd
