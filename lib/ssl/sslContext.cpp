/*
 * What the default context needs besides its fixed settings: the server certificate and key,
 * extra chain certificates, certificate-authority locations, the cipher list, and ephemeral
 * Diffie-Hellman parameters from two files or built in.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "id.h"
#include "log.h"
#include "posix.h"
#include "ssl.h"
#include "sslInt.h"
#include "util.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Tells whether SSLEnsureServerCert has put the certificate and key into the default context;
// SSL_Exit clears it.
bool sslServerCertLoaded = false;
bool sslRequireServerCert = true;

namespace {

/* Certificate, key and parameter files are small; anything larger is no such file. */
constexpr off_t SSL_MAX_PEM_FILE = 1 << 20;

// Indexes into sslState.dhCache: one entry for each parameter file, then the four built-in entries
// in slots 2 to 5. A longer sslDHBuiltinPems needs a cache that is longer too.
enum SSLDHSlot { SSL_DH_FILE_512 = 0, SSL_DH_FILE_1024 = 1, SSL_DH_BUILTIN_FIRST = 2 };

/*
 * The built-in groups, for every key length up to 2048 bits and above it (OpenSSL 3 refuses
 * smaller groups): the finite-field groups ffdhe2048 and ffdhe4096, generator 2.
 */
const char sslDH2048Pem[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

const char sslDH4096Pem[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCAKCAgEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEfz9zeNVs7ZRkDW7w09N75nAI4YbRvydbmyQd62R0mkff3\n"
    "7lmMsPrBhtkcrv4TCYUTknC0EwyTvEN5RPT9RFLi103TZPLiHnH1S/9croKrnJ32\n"
    "nuhtK8UiNjoNq8Uhl5sN6todv5pC1cRITgq80Gv6U93vPBsg7j/VnXwl5B0rZp4e\n"
    "8W5vUsMWTfT7eTDp5OWIV7asfV9C1p9tGHdjzx1VA0AEh/VbpX4xzHpxNciG77Qx\n"
    "iu1qHgEtnmgyqQdgCpGBMMRtx3j5ca0AOAkpmaMzy4t6Gh25PXFAADwqTs6p+Y0K\n"
    "zAqCkc3OyX3Pjsm1Wn+IpGtNtahR9EGC4caKAH5eZV9q//////////8CAQI=\n"
    "-----END DH PARAMETERS-----\n";

/* By built-in slot: keys up to 512, 1024 and 2048 bits, and above. */
const char *const sslDHBuiltinPems[] = {sslDH2048Pem, sslDH2048Pem, sslDH2048Pem, sslDH4096Pem};

/* Replaces a state name when one is given. */
void SSLReplaceName(char **slot, const char *name) {
  // A null name keeps the current one. The copy is made before the free, so a name that points at
  // the current string still works.
  if (name != nullptr) {
    char *copy = Util_SafeStrdup(name);
    free(*slot);
    *slot = copy;
  }
}

/*
 * Reads a PEM file whole. Read as root, the file must belong to root and be writable by nobody
 * else, for whoever can write it chooses the identity (or parameters) the program serves with.
 * The check is made on the opened file, so a file swapped in between cannot slip past it.
 */
bool SSLReadProtectedFile(const char *fileName, std::string *contents) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor from programs started meanwhile.
  int fd = Posix_Open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= SSL_MAX_PEM_FILE;
  if (ok && geteuid() == 0) {
    // Write permission for the group is accepted when the group is root's own. A root-owned file
    // of mode 0664 passes with group 0 and is refused with group 100; mode 0666 is refused
    // whatever the group.
    bool groupMayWrite = (info.st_mode & S_IWGRP) != 0 && info.st_gid != 0;
    if (info.st_uid != 0 || (info.st_mode & S_IWOTH) != 0 || groupMayWrite) {
      Warning("SSL: \"%s\" is not owned by root or is writable by others; not used.\n", fileName);
      ok = false;
    }
  }
  if (ok) {
    contents->resize(static_cast<size_t>(info.st_size));
    // A short read counts as failure, so a file that shrinks after fstat is not used in part. An
    // empty file does pass and is left for the PEM parser to reject.
    ssize_t got = read(fd, contents->data(), contents->size());
    ok = got == info.st_size;
  }
  close(fd);
  return ok;
}

// Writes the text with its terminating zero byte. The caller frees the returned BIO.
BIO *SSLNewMemBio(const char *text) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    Warning("Create BIO failed.\n");
    return nullptr;
  }
  if (BIO_write(bio, text, static_cast<int>(strlen(text) + 1)) <= 0) {
    Warning("Unable to write to BIO.\n");
    BIO_free(bio);
    return nullptr;
  }
  return bio;
}

/* Reads the certificate and key files (as root) into the context. */
bool SSLUseCertAndKey(SSL_CTX *context) {
  std::string certificateText;
  std::string keyText;
  // Root is held for the two reads and given up before the contents are parsed.
  uid_t savedUid = Id_BeginRoot();
  bool read = SSLReadProtectedFile(sslState.certificateFile, &certificateText) &&
              SSLReadProtectedFile(sslState.privateKeyFile, &keyText);
  Id_EndRoot(savedUid);
  if (!read) {
    return false;
  }
  bool used = false;
  BIO *bio = BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size()));
  X509 *certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (certificate != nullptr) {
    // The context takes its own reference to the certificate, and likewise to the key below, so
    // the local ones are released whether or not the call succeeds.
    used = SSL_CTX_use_certificate(context, certificate) == 1;
    X509_free(certificate);
  }
  if (used) {
    bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    EVP_PKEY *key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    used = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1;
    EVP_PKEY_free(key);
  }
  // The key text is overwritten before its memory is released. A plain memset just before
  // destruction could be optimised away; explicit_bzero is not.
  explicit_bzero(keyText.data(), keyText.size());
  return used;
}

// Fills an empty cache slot, or frees the new parameters and returns those already there. An
// occupied slot is not replaced because its pointer may have been handed out and be in use without
// the lock.
DH *SSLStoreOnce(int slot, DH *parameters) {
  std::atomic_ref<DH *> cell(sslState.dhCache[slot]);
  DH *expected = nullptr;
  if (!cell.compare_exchange_strong(expected, parameters)) {
    DH_free(parameters);
    return expected;
  }
  return parameters;
}

DH *SSLReadDHParams(const char *text, size_t length) {
  BIO *bio = BIO_new_mem_buf(text, static_cast<int>(length));
  if (bio == nullptr) {
    return nullptr;
  }
  DH *parameters = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return parameters;
}

// Makes one attempt per file: tried is set even on failure, so a missing file is not reopened and
// warned about at each handshake. A name given after that attempt is not read until SSL_Exit has
// reset the flag. The caller holds the state lock, which guards the flag, and gets null when the
// slot is still empty.
DH *SSLLoadDHFile(int slot, bool *tried, const char *fileName) {
  if (!*tried) {
    std::string text;
    if (fileName != nullptr && SSLReadProtectedFile(fileName, &text)) {
      DH *parameters = SSLReadDHParams(text.data(), text.size());
      if (parameters != nullptr) {
        SSLStoreOnce(slot, parameters);
      } else {
        Warning("Error reading DH parameter file \"%s\".\n", fileName);
      }
    } else {
      Warning("Error opening DH parameter file \"%s\".\n", fileName != nullptr ? fileName : "");
    }
    *tried = true;
  }
  return sslState.dhCache[slot];
}

}  // namespace

// Either name may be null to leave it as it is. The names are used at the next load; a certificate
// already loaded stays in the context.
void SSL_SetCertKeyFiles(const char *certificateFile, const char *privateKeyFile) {
  SSLStateLock(true);
  SSLReplaceName(&sslState.certificateFile, certificateFile);
  SSLReplaceName(&sslState.privateKeyFile, privateKeyFile);
  SSLStateLock(false);
}

// Hands out copies that the caller must free. They are made under the lock because
// SSL_SetCertKeyFiles may free the current strings.
void SSL_GetCertKeyFiles(char **certificateFile, char **privateKeyFile) {
  SSLStateLock(true);
  if (certificateFile != nullptr) {
    *certificateFile =
        sslState.certificateFile != nullptr ? Util_SafeStrdup(sslState.certificateFile) : nullptr;
  }
  if (privateKeyFile != nullptr) {
    *privateKeyFile =
        sslState.privateKeyFile != nullptr ? Util_SafeStrdup(sslState.privateKeyFile) : nullptr;
  }
  SSLStateLock(false);
}

void SSL_SetDHParamFiles(const char *dh512File, const char *dh1024File) {
  SSLStateLock(true);
  SSLReplaceName(&sslState.dh512File, dh512File);
  SSLReplaceName(&sslState.dh1024File, dh1024File);
  SSLStateLock(false);
}

void SSL_SetRequireServerCert(bool require) {
  sslRequireServerCert = require;
}

void SSL_SetCompression(bool enabled) {
  sslState.compressionEnabled = enabled;
}

// Holds the lock throughout so that the file names cannot be replaced during the reads. Loading
// each half is not enough: the last check makes sure that the key belongs to the certificate.
bool SSLLoadServerCert(SSL_CTX *context) {
  SSLStateLock(true);
  const char *message = nullptr;
  if (!SSLUseCertAndKey(context)) {
    message = "Error loading server certificate\n";
  } else if (SSL_CTX_check_private_key(context) != 1) {
    message = "Error verifying server certificate\n";
  }
  if (message != nullptr) {
    SSLPrintErrors();
    Warning("%s", message);
  }
  SSLStateLock(false);
  return message == nullptr;
}

// Remembers success but not failure, so a load that failed is tried again at the next call, for
// example after the file names were corrected.
bool SSLEnsureServerCert(void) {
  if (sslServerCertLoaded) {
    return true;
  }
  if (SSLLoadServerCert(SSL_DefaultContext())) {
    sslServerCertLoaded = true;
  }
  return sslServerCertLoaded;
}

// The first text becomes the context's own certificate and the others are added as its extra
// chain, so the order matters. One certificate is read from each text. The first bad entry ends
// the loop, and the entries before it stay installed.
void SSL_LoadCertChain(const char *const *pemTexts, int count) {
  SSL_CTX *context = SSL_DefaultContext();
  for (int i = 0; i < count; i++) {
    BIO *bio = SSLNewMemBio(pemTexts[i]);
    if (bio == nullptr) {
      Warning("SSL: Failed to create BIO");
      return;
    }
    X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) {
      Warning(i == 0 ? "SSL: Invalid certificate in chain (%d):\n%s\n"
                     : "SSL: Invalid certificate in chain (%d):\n%s",
              i, pemTexts[i]);
      SSLPrintErrors();
      return;
    }
    if (i == 0) {
      bool used = SSL_CTX_use_certificate(context, certificate) == 1;
      // SSL_CTX_use_certificate takes a reference of its own, so ours is dropped in either case.
      // The extra-chain call takes over the caller's reference when it succeeds, which is why that
      // branch frees the certificate on failure alone.
      X509_free(certificate);
      if (!used) {
        Warning("SSL: Failed to use certificate (0):\n%s\n", pemTexts[i]);
        SSLPrintErrors();
        return;
      }
    } else if (SSL_CTX_ctrl(context, SSL_CTRL_EXTRA_CHAIN_CERT, 0, certificate) == 0) {
      X509_free(certificate);
      Warning("SSL: Failed to use certificate (%d): %s", i, pemTexts[i]);
      SSLPrintErrors();
      return;
    }
  }
}

bool SSL_LoadVerifyLocations(SSL_CTX *context, const char *caFile, const char *caDir) {
  if (context == nullptr) {
    context = SSL_DefaultContext();
  }
  return SSL_CTX_load_verify_locations(context, caFile, caDir) == 1;
}

// Returns 1 when at least one cipher in the list could be selected and 0 when none could.
int SSL_SetCipherList(const char *list) {
  return SSL_CTX_set_cipher_list(SSL_DefaultContext(), list);
}

// A negative index means that none has been reserved yet; it is still negative on return when no
// initialisation was pending.
int SSL_GetExIndex(void) {
  if (sslState.verifyExDataIndex < 0) {
    SSLInitPending();
  }
  return sslState.verifyExDataIndex;
}

// A length of 512 or less uses the first file and anything longer the second, so 513 and 4096 get
// the same parameters. The result belongs to the cache and must not be freed by the caller.
DH *SSLGetTmpDH(SSL *, int, int keyLength) {
  SSLStateLock(true);
  DH *parameters =
      keyLength > 512
          ? SSLLoadDHFile(SSL_DH_FILE_1024, &sslState.triedDH1024File, sslState.dh1024File)
          : SSLLoadDHFile(SSL_DH_FILE_512, &sslState.triedDH512File, sslState.dh512File);
  SSLStateLock(false);
  return parameters;
}

DH *SSLGetTmpDHWithDefaults(SSL *ssl, int isExport, int keyLength) {
  DH *parameters = SSLGetTmpDH(ssl, isExport, keyLength);
  if (parameters != nullptr) {
    return parameters;
  }
  // Drops errors queued by a failed parse of the parameter file, so that they are not taken for a
  // failure of the handshake.
  ERR_clear_error();
  SSLStateLock(true);
  // Each bound belongs to the smaller class: 1024 gives index 1 and slot 3, 2048 gives index 2 and
  // slot 4, and 2049 gives index 3 and slot 5.
  int index = keyLength <= 512 ? 0 : keyLength <= 1024 ? 1 : keyLength <= 2048 ? 2 : 3;
  int slot = SSL_DH_BUILTIN_FIRST + index;
  parameters = sslState.dhCache[slot];
  if (parameters == nullptr) {
    const char *pem = sslDHBuiltinPems[index];
    DH *built = SSLReadDHParams(pem, strlen(pem));
    parameters = built != nullptr ? SSLStoreOnce(slot, built) : nullptr;
  }
  if (parameters != nullptr && ssl != nullptr) {
    SSL_set_options(ssl, SSL_OP_SINGLE_DH_USE);
  }
  SSLStateLock(false);
  return parameters;
}

// Overrides, for this connection, the context's callback, which offers file parameters but no
// built-in ones.
void SSL_SetTmpDHCallback(SSL *ssl) {
  SSL_set_tmp_dh_callback(ssl, SSLGetTmpDHWithDefaults);
}
