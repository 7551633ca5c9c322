/*
 * Run-time loading of the OpenSSL 3 libraries, the binding of the pointer table, and the
 * process-wide default context. How each name of the older interface maps onto OpenSSL 3 is
 * recorded in BINDING.md beside this file.
 */
#include "ssl.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostinfo.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "sslInt.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// For a listed name X this defines the variable XFn, typed from OpenSSL's own declaration of X.
// The pointers stay null until SSLBindFunctions fills them, so nothing may be called through them
// before SSL_Init has got that far.
#define SSL_DEFINE_FUNCTION_POINTER(name) decltype(&::name) name##Fn = nullptr;
SSL_CRYPTO_FUNCTIONS(SSL_DEFINE_FUNCTION_POINTER)
SSL_SSL_FUNCTIONS(SSL_DEFINE_FUNCTION_POINTER)
#undef SSL_DEFINE_FUNCTION_POINTER
#pragma GCC diagnostic pop

SSLState sslState;

namespace {

constexpr MX_Rank SSL_STATE_LOCK_RANK = 0xF0007085;
constexpr const char *SSL_DEFAULT_LIBDIR = "/usr/lib/ostrel";
// RTLD_GLOBAL puts libcrypto's symbols in scope for libraries opened after it; RTLD_LAZY leaves
// function references to be resolved at their first call.
constexpr int SSL_DLOPEN_FLAGS = RTLD_LAZY | RTLD_GLOBAL;

// Filled on first use by SSLGetStateLock and emptied again by SSL_Exit.
std::atomic<MXUserRecLock *> sslStateLockSlot{nullptr};

/* The arguments of an initialisation asked for by SSL_InitOnDemand and not yet run. */
struct SSLPendingInit {
  bool pending = false;
  SSLLibDirCallback getLibDir = nullptr;
  std::string libDir;
  // Tells a null directory from an empty one, which the string alone cannot do.
  bool hasLibDir = false;
  void *callbackData = nullptr;
};
SSLPendingInit sslPendingInit;

/* Library-directory patterns in search order, with how many library names each takes. */
struct SSLLibDirPattern {
  const char *format;
  int nameCount;
};
constexpr SSLLibDirPattern sslLibDirPatterns[] = {
    {"%s/lib/%s-x86_64/%s", 2},
    {"%s/lib/%s/%s", 2},
    {"%s/lib/%s", 1},
    {"%s/%s", 1},
};

MXUserRecLock *SSLGetStateLock() {
  return MXUser_CreateSingletonRecLock(&sslStateLockSlot, "sslStateLock", SSL_STATE_LOCK_RANK);
}

/* dlsym with the failure the binding cannot live with: a name the library lacks. */
void *SSLResolve(void *library, const char *name) {
  // A symbol's value may itself be null, so failure is read from dlerror; this first call drops
  // any error left over from earlier work.
  dlerror();
  void *address = dlsym(library, name);
  const char *error = dlerror();
  if (error != nullptr) {
    Panic("DLSYM: Failed to resolve %s: %s\n", name, error);
  }
  return address;
}

/* Opens one candidate pair, libcrypto first, and keeps it when its version is recent enough. */
bool SSLOpenLibraries(const char *cryptoPath, const char *sslPath) {
  // The handles reach sslState only when both libraries are open and the version passes. A refused
  // pair is closed again, so the next candidate starts with nothing held.
  void *crypto = Posix_Dlopen(cryptoPath, SSL_DLOPEN_FLAGS);
  if (crypto == nullptr) {
    return false;
  }
  void *ssl = Posix_Dlopen(sslPath, SSL_DLOPEN_FLAGS);
  if (ssl == nullptr) {
    dlclose(crypto);
    return false;
  }
  auto versionNum =
      reinterpret_cast<unsigned long (*)(void)>(SSLResolve(crypto, "OpenSSL_version_num"));
  if (versionNum == nullptr || versionNum() < SSL_MIN_OPENSSL_VERSION) {
    Log("%s: %s is too old, skipped.\n", __func__, cryptoPath);
    dlclose(ssl);
    dlclose(crypto);
    return false;
  }
  sslState.libcryptoHandle = crypto;
  sslState.libsslHandle = ssl;
  return true;
}

/* SSLOpenLibraries on two new path strings, which it frees. */
bool SSLOpenLibrariesFreed(char *cryptoPath, char *sslPath) {
  bool opened = SSLOpenLibraries(cryptoPath, sslPath);
  free(cryptoPath);
  free(sslPath);
  return opened;
}

// Looks beside the file named by path, then in the libdir tree below that directory. Passing
// dirLength as both width and precision prints exactly the directory part: "/opt/app/bin/prog" has
// its last slash at 12, so the first try is "/opt/app/bin/" plus the library name. For "/prog" the
// length is 0 and the search starts at the root.
bool SSLOpenLibrariesDerived(const char *path, const char *cryptoName, const char *sslName) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    Warning("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived", path);
    return false;
  }
  int dirLength = static_cast<int>(slash - path);
  if (SSLOpenLibrariesFreed(
          Str_SafeAsprintf(nullptr, "%*.*s/%s", dirLength, dirLength, path, cryptoName),
          Str_SafeAsprintf(nullptr, "%*.*s/%s", dirLength, dirLength, path, sslName))) {
    return true;
  }
  return SSLOpenLibrariesFreed(Str_SafeAsprintf(nullptr, "%*.*s/libdir/lib/%s/%s", dirLength,
                                                dirLength, path, cryptoName, cryptoName),
                               Str_SafeAsprintf(nullptr, "%*.*s/libdir/lib/%s/%s", dirLength,
                                                dirLength, path, sslName, sslName));
}

bool SSLLoadSharedLibraries(const char *libDir) {
  const char *cryptoName = SSL_LIBCRYPTO_NAME;
  const char *sslName = SSL_LIBSSL_NAME;

  // The address of SSL_Init identifies the binary that contains this code, which may be a shared
  // library and not the main program. A relative answer is passed over, as it would depend on the
  // working directory.
  char *ownPath = Hostinfo_GetLibraryPath(reinterpret_cast<const void *>(&SSL_Init));
  bool opened = ownPath != nullptr && ownPath[0] == '/' &&
                SSLOpenLibrariesDerived(ownPath, cryptoName, sslName);
  free(ownPath);
  if (opened) {
    return true;
  }

  char *modulePath = Hostinfo_GetModulePath(HGMP_NO_PRIVILEGE);
  opened = modulePath != nullptr && SSLOpenLibrariesDerived(modulePath, cryptoName, sslName);
  free(modulePath);
  if (opened) {
    return true;
  }

  // With libDir "/opt/x" and a library name N, the four tries are /opt/x/lib/N-x86_64/N,
  // /opt/x/lib/N/N, /opt/x/lib/N and /opt/x/N. The first pair that opens ends the search.
  if (libDir != nullptr) {
    for (const SSLLibDirPattern &pattern : sslLibDirPatterns) {
      bool opened =
          pattern.nameCount == 2
              ? SSLOpenLibrariesFreed(
                    Str_SafeAsprintf(nullptr, pattern.format, libDir, cryptoName, cryptoName),
                    Str_SafeAsprintf(nullptr, pattern.format, libDir, sslName, sslName))
              : SSLOpenLibrariesFreed(Str_SafeAsprintf(nullptr, pattern.format, libDir, cryptoName),
                                      Str_SafeAsprintf(nullptr, pattern.format, libDir, sslName));
      if (opened) {
        return true;
      }
    }
  }

  // OpenSSL 3 is not shipped beside the program: the system's own copy is the last resort.
  return SSLOpenLibraries(cryptoName, sslName);
}

// Resolves each name in the library whose list it stands in. A single missing name ends the
// program in SSLResolve, so a normal return means the whole table is usable. Both handles must be
// set beforehand.
void SSLBindFunctions() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define SSL_BIND_CRYPTO(name) \
  name##Fn = reinterpret_cast<decltype(name##Fn)>(SSLResolve(sslState.libcryptoHandle, #name));
#define SSL_BIND_SSL(name) \
  name##Fn = reinterpret_cast<decltype(name##Fn)>(SSLResolve(sslState.libsslHandle, #name));
  SSL_CRYPTO_FUNCTIONS(SSL_BIND_CRYPTO)
  SSL_SSL_FUNCTIONS(SSL_BIND_SSL)
#undef SSL_BIND_CRYPTO
#undef SSL_BIND_SSL
#pragma GCC diagnostic pop
}

void SSLCreateDefaultContext() {
  SSL_CTX *context = SSL_CTX_new(TLS_method());
  if (context == nullptr) {
    SSLPrintErrors();
    Panic("Error Starting Up Default SSL context\n");
  }
  // SSL_OP_NO_SSLv2 and SSL_OP_SINGLE_DH_USE are always in force in OpenSSL 3 (their bits are
  // 0); they stay named for what the context means.
  // Both ends shut down quietly (no close-notify), so a peer's plain close is the end of the
  // stream, which OpenSSL 3 would otherwise report as an error.
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_TICKET | SSL_OP_SINGLE_DH_USE |
                                   SSL_OP_NO_SSLv2 | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With auto-retry, a blocking read that meets a handshake record carries on instead of returning
  // early with a request to retry.
  SSL_CTX_ctrl(context, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
  SSL_CTX_ctrl(context, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  SSL_CTX_set_quiet_shutdown(context, 1);
  // Applies to TLS 1.2 and below; the TLS 1.3 suites are configured separately. Both suites use
  // RSA key exchange, so the DH callback set below comes into play when a DHE suite is enabled,
  // for example through SSL_SetCipherList.
  SSL_CTX_set_cipher_list(context, "AES256-SHA,AES128-SHA");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SSL_CTX_set_tmp_dh_callback(context, SSLGetTmpDH);
#pragma GCC diagnostic pop
  // Reserves a slot in which data can be attached to each SSL object; SSL_GetExIndex hands the
  // number out.
  sslState.verifyExDataIndex =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  sslState.defaultContext = context;
}

}  // namespace

// The lock is recursive, so a thread that holds it may take it again, but each take needs its own
// release.
void SSLStateLock(bool take) {
  MXUserRecLock *lock = SSLGetStateLock();
  if (take) {
    MXUser_AcquireRecLock(lock);
  } else {
    MXUser_ReleaseRecLock(lock);
  }
}

bool SSLStateLockIsHeld(void) {
  return MXUser_IsCurThreadHoldingRecLock(SSLGetStateLock());
}

// Runs an initialisation that SSL_InitOnDemand left pending. The result is null when there is no
// context and none was asked for.
SSL_CTX *SSL_DefaultContext(void) {
  if (sslState.defaultContext == nullptr) {
    SSLInitPending();
  }
  return sslState.defaultContext;
}

void SSLCheckLockingCallback(void) {}

// Records the request without loading anything. The directory is copied, but callbackData is kept
// as a bare pointer and must stay valid until the initialisation has run.
void SSL_InitOnDemand(SSLLibDirCallback getLibDir, const char *libDir, void *callbackData) {
  SSLStateLock(true);
  // The first request decides, as the first SSL_Init would.
  if (!sslState.initialized && !sslPendingInit.pending) {
    sslPendingInit.pending = true;
    sslPendingInit.getLibDir = getLibDir;
    sslPendingInit.hasLibDir = libDir != nullptr;
    sslPendingInit.libDir = libDir != nullptr ? libDir : "";
    sslPendingInit.callbackData = callbackData;
  }
  SSLStateLock(false);
}

// Returns false when the library is neither initialised nor asked for. The lock is dropped before
// SSL_Init; if another thread finishes first, SSL_Init sees the initialized flag and returns.
bool SSLInitPending(void) {
  SSLStateLock(true);
  bool pending = sslPendingInit.pending && !sslState.initialized;
  bool initialized = sslState.initialized;
  SSLStateLock(false);
  if (pending) {
    SSL_Init(nullptr, nullptr, nullptr);
  }
  return pending || initialized;
}

void SSL_Init(SSLLibDirCallback getLibDir, const char *libDir, void *callbackData) {
  SSLStateLock(true);
  if (sslState.initialized) {
    SSLStateLock(false);
    return;
  }
  // A caller without a directory of its own gets the one the pending request named.
  std::string pendingDir;
  if (getLibDir == nullptr && libDir == nullptr && sslPendingInit.pending) {
    getLibDir = sslPendingInit.getLibDir;
    callbackData = sslPendingInit.callbackData;
    if (sslPendingInit.hasLibDir) {
      // A local copy, because the lock is released around the callback below and another thread's
      // SSL_Init may then reset sslPendingInit, which would leave libDir dangling.
      pendingDir = sslPendingInit.libDir;
      libDir = pendingDir.c_str();
    }
  }

  char *dir;
  if (getLibDir != nullptr) {
    // The callback is foreign code and runs without the lock held here. Another thread may
    // complete the initialisation meanwhile, hence the second test of the flag. The string it
    // returns belongs to this function and is released with free; a null one skips the libDir
    // patterns.
    SSLStateLock(false);
    dir = getLibDir(libDir, callbackData);
    SSLStateLock(true);
    if (sslState.initialized) {
      free(dir);
      SSLStateLock(false);
      return;
    }
  } else {
    dir = Util_SafeStrdup(libDir != nullptr ? libDir : SSL_DEFAULT_LIBDIR);
  }

  if (!SSLLoadSharedLibraries(dir)) {
    Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
          dir != nullptr ? dir : "(null)");
  }
  SSLBindFunctions();
  free(dir);

  OPENSSL_init_ssl(0, nullptr);
  // The flag is read here, so SSL_SetCompression has to come before SSL_Init to have an effect on
  // it.
  if (sslState.compressionEnabled) {
    SSL_COMP_add_compression_method(1, COMP_zlib());
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  RAND_status();

  SSLCreateDefaultContext();

  // These defaults are assigned unconditionally, so callers name their own files after SSL_Init.
  // The copies are heap strings because SSLReplaceName and SSL_Exit free them.
  sslState.certificateFile = Util_SafeStrdup("/etc/ostrel/ssl/rui.crt");
  sslState.privateKeyFile = Util_SafeStrdup("/etc/ostrel/ssl/rui.key");
  sslState.dh512File = Util_SafeStrdup("/etc/ostrel/ssl/dh512.pem");
  sslState.dh1024File = Util_SafeStrdup("/etc/ostrel/ssl/dh1024.pem");

  // Set after all the steps above and under the lock, so a caller that finds it true under the
  // lock finds the work complete.
  sslState.initialized = true;
  sslPendingInit = SSLPendingInit{};
  SSLStateLock(false);
}

// Takes no lock and destroys the lock at its end, so no other thread may be using this module.
// Contexts and DH parameters handed out earlier become invalid here. The two libraries stay open
// and bound.
void SSL_Exit(void) {
  sslPendingInit = SSLPendingInit{};
  if (!sslState.initialized) {
    return;
  }
  SSL_CTX_free(sslState.defaultContext);
  sslState.defaultContext = nullptr;
  // The certificate went with the context, so a later context must load it again.
  sslServerCertLoaded = false;
  sslState.initialized = false;
  free(sslState.certificateFile);
  free(sslState.privateKeyFile);
  sslState.certificateFile = nullptr;
  sslState.privateKeyFile = nullptr;
  for (DH *&parameters : sslState.dhCache) {
    if (parameters != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      DH_free(parameters);
#pragma GCC diagnostic pop
      parameters = nullptr;
    }
  }
  free(sslState.dh512File);
  free(sslState.dh1024File);
  sslState.dh512File = nullptr;
  sslState.dh1024File = nullptr;
  // Clearing these flags lets the parameter files be read afresh after another SSL_Init.
  sslState.triedDH512File = false;
  sslState.triedDH1024File = false;
  MXUser_DestroyRecLock(sslStateLockSlot.exchange(nullptr));
}
