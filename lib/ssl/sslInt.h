/*
 * State shared by the files of the SSL layer (binding, contexts, certificate checks, identity
 * database). Everything here is guarded by "sslStateLock".
 */
#pragma once

#include "panic.h"
#include "ssl.h"

/* The pointer to call, or the panic when SSL_Init has not bound it. */
template <typename Function>
inline Function SSLBound(Function function, const char *name) {
  if (__builtin_expect(function == nullptr, 0)) {
    Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
  }
  return function;
}

/* Diffie-Hellman parameter slots: for keys up to 512 bits and above, each kept in two forms. */
constexpr int SSL_DH_CACHE_SLOTS = 6;

struct SSLState {
  bool initialized = false;
  void *libcryptoHandle = nullptr;  // kept open for the rest of the process
  void *libsslHandle = nullptr;
  SSL_CTX *defaultContext = nullptr;
  int verifyExDataIndex = -1;  // hangs a verification record on a connection; -1 until initialised
  bool compressionEnabled = false;  // nothing in this system turns it on
  char *certificateFile = nullptr;
  char *privateKeyFile = nullptr;
  char *dh512File = nullptr;
  char *dh1024File = nullptr;
  bool triedDH512File = false;
  bool triedDH1024File = false;
  DH *dhCache[SSL_DH_CACHE_SLOTS] = {};
};

extern SSLState sslState;

/* The temporary Diffie-Hellman callback of the default context. */
DH *SSLGetTmpDH(SSL *ssl, int isExport, int keyLength);
/* Writes OpenSSL's error queue at warning level, one "SSL Error: %s\n" line per entry. */
void SSLPrintErrors(void);
