/*
 * State shared by the files of the SSL layer (binding, contexts, certificate checks, identity
 * database). Everything here is guarded by "sslStateLock".
 */
#pragma once

#include "log.h"
#include "panic.h"
#include "ssl.h"

/* Runs the initialisation that SSL_InitOnDemand left pending (or waits for another thread's);
 * false when SSL_Init has neither run nor been asked for. */
bool SSLInitPending(void);

/* The pointer to call. An empty one is bound by the pending initialisation, when there is one;
 * otherwise (SSL_Init never asked for) the call ends in a panic. */
template <typename Function>
inline Function SSLBound(Function &function, const char *name) {
  if (__builtin_expect(function == nullptr, 0) && (!SSLInitPending() || function == nullptr)) {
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

/* Writes OpenSSL's error queue, one "SSL Error: %s\n" line per entry: as warnings at level 110,
 * as information otherwise. */
void SSLPrintErrors(int level = LOG_LEVEL_WARNING);

struct MXUserRecLock;

struct SSLSocket {
  SSL *ssl;  // null until a handshake was started
  int fd;
  bool encrypted;
  bool closeFd;
  bool lost;                 // final: every later read or write fails at once
  int32_t blockedDirection;  // SafeRead/SafeWrite: the direction waiting for a TLS retry
  int32_t lastError;         // the last SSL_get_error code
  MXUserRecLock *lock;       // taken only by SafeRead and SafeWrite
};

/* The server certificate has been loaded into the default context. */
extern bool sslServerCertLoaded;
extern bool sslRequireServerCert;

/* Readies a verification record for the certificates of one handshake. */
void SSLVerifyStart(SSLVerifyParam *verifyParam);
