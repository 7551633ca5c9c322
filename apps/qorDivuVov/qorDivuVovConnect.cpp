/*
 * Disk-kit connections: the copy of a caller's parameters, the server name resolved when a
 * thumbprint is given, thumbprints kept in the SSL identity memory database, and the remote disk
 * paths handed to the disk library. A remote connection does no network work when it is made.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cnx.h"
#include "log.h"
#include "qorDivuVovInt.h"
#include "ssl.h"
#include "sslIdDb.h"
#include "str.h"

namespace {

/* Why the last open of this thread failed, when the kit itself refused it (empty: it did not). */
thread_local std::string failureCause;

/* The identity kind of server thumbprints. */
constexpr uint32_t kThumbprintKind = 1;
// An IPv4 address in dotted form needs at most 16 bytes with its terminator, so 32 holds any
// result of the resolver below.
constexpr size_t kAddressBufferSize = 32;

/* NULL stays NULL; false when memory runs out. */
bool QorDivuVovDup(const char *source, char **copy) {
  *copy = nullptr;
  if (source == nullptr) {
    return true;
  }
  *copy = strdup(source);
  return *copy != nullptr;
}

// The text is wiped before it is freed, so passwords and tickets do not linger in the heap.
// explicit_bzero is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void QorDivuVovFreeSecret(char *secret) {
  if (secret != nullptr) {
    explicit_bzero(secret, strlen(secret));
    free(secret);
  }
}

/* Frees the texts of params (not the record itself). */
void QorDivuVovFreeParamTexts(QorDivuVovConnectParams *params) {
  // credType alone decides which credentials member is read, so it must be set before this runs,
  // even on a half-filled copy. Texts not yet copied must be null, which every case tolerates.
  switch (params->credType) {
    case QORDIVUVOV_CRED_USERNAME_PASSWORD:
      free(params->credentials.text.userName);
      QorDivuVovFreeSecret(params->credentials.text.password);
      break;
    case QORDIVUVOV_CRED_THREE_TEXTS:
      free(params->credentials.text.userName);
      QorDivuVovFreeSecret(params->credentials.text.password);
      QorDivuVovFreeSecret(params->credentials.text.third);
      break;
    case QORDIVUVOV_CRED_TICKET:
      if (params->credentials.ticket != nullptr) {
        free(params->credentials.ticket->service);
        QorDivuVovFreeSecret(params->credentials.ticket->ticket);
        free(params->credentials.ticket);
      }
      break;
    default:
      break;
  }
  free(params->vmSpec);
  free(params->serverName);
  free(params->thumbprint);
  // Leaves null pointers behind, so a second call on the same record frees nothing twice, and a
  // caller whose copy failed has only the record itself to free.
  memset(params, 0, sizeof *params);
}

// Checks that all texts the credential kind needs are present before copying the first one. On
// running out of memory it leaves a partial copy in destination; QorDivuVovCopyConnectParams then
// releases it through QorDivuVovFreeParamTexts. The destination must come in zeroed with credType
// already set.
QorError QorDivuVovCopyCredentials(const QorDivuVovConnectParams *source,
                                   QorDivuVovConnectParams *destination) {
  const auto &text = source->credentials.text;
  auto &copy = destination->credentials.text;
  switch (source->credType) {
    case QORDIVUVOV_CRED_USERNAME_PASSWORD:
      if (text.userName == nullptr || text.password == nullptr) {
        return QOR_E_INVALID_ARG;
      }
      if (!QorDivuVovDup(text.userName, &copy.userName) ||
          !QorDivuVovDup(text.password, &copy.password)) {
        return QOR_E_OUT_OF_MEMORY;
      }
      return QOR_OK;
    case QORDIVUVOV_CRED_THREE_TEXTS:
      if (text.userName == nullptr || text.password == nullptr || text.third == nullptr) {
        return QOR_E_INVALID_ARG;
      }
      if (!QorDivuVovDup(text.userName, &copy.userName) ||
          !QorDivuVovDup(text.password, &copy.password) ||
          !QorDivuVovDup(text.third, &copy.third)) {
        return QOR_E_OUT_OF_MEMORY;
      }
      return QOR_OK;
    case QORDIVUVOV_CRED_TICKET: {
      const QorDivuVovTicketCredentials *ticket = source->credentials.ticket;
      if (ticket == nullptr || ticket->service == nullptr || ticket->ticket == nullptr) {
        return QOR_E_INVALID_ARG;
      }
      auto *ticketCopy = static_cast<QorDivuVovTicketCredentials *>(
          calloc(1, sizeof(QorDivuVovTicketCredentials)));
      // Stored before the null check and before its texts are filled, so that the caller's
      // clean-up reaches the record if one of the later copies fails.
      destination->credentials.ticket = ticketCopy;
      if (ticketCopy == nullptr || !QorDivuVovDup(ticket->service, &ticketCopy->service) ||
          !QorDivuVovDup(ticket->ticket, &ticketCopy->ticket)) {
        return QOR_E_OUT_OF_MEMORY;
      }
      return QOR_OK;
    }
    case QORDIVUVOV_CRED_NONE:
      return QOR_OK;
    default:
      return QOR_E_INVALID_ARG;
  }
}

}  // namespace

// Clears both sources that QorDivuVov_GetLastFailureCause consults; clearing just one would let an
// old cause show up for a later open.
void QorDivuVovClearFailureCause(void) {
  failureCause.clear();
  Cnx_SetLastFailureCause(nullptr);
}

// The kit's own refusal wins over the cause held by the connection layer. The kit's text belongs
// to the calling thread, and the pointer is good only until that thread sets or clears the cause
// again.
const char *QorDivuVov_GetLastFailureCause(void) {
  return !failureCause.empty() ? failureCause.c_str() : Cnx_GetLastFailureCause();
}

QorError QorDivuVovCheckRemoteDiskPath(const char *diskPath) {
  if (strchr(diskPath, '@') == nullptr) {
    return QOR_OK;
  }
  Log("QorDivuVov: The disk path %s holds \"@\", which a remote disk path cannot carry.\n",
      diskPath);
  failureCause = std::string("A remote disk name cannot hold \"@\": ") + diskPath;
  return QOR_E_FILE_NAME_INVALID;
}

// A thumbprint already stored for the host is kept, so one the caller gave at connect time is not
// replaced by the one in the ticket. A ticket without a host or with an empty thumbprint is
// skipped.
void QorDivuVovRegisterTicketThumbprint(const QorDivuVovMellTicket *ticket) {
  if (ticket->host != nullptr && ticket->thumbprint != nullptr && ticket->thumbprint[0] != '\0' &&
      !QorDivuVovLookupThumbprint(ticket->host)) {
    QorDivuVovAddThumbprint(ticket->host, ticket->thumbprint);
  }
}

// Makes a deep copy that owns all its texts. On any error the texts are freed and destination is
// zeroed, so the caller frees only the record. With a thumbprint the copy's serverName becomes the
// resolved IPv4 address; without one the name stays as given and no look-up happens.
QorError QorDivuVovCopyConnectParams(const QorDivuVovConnectParams *source,
                                     QorDivuVovConnectParams *destination) {
  memset(destination, 0, sizeof *destination);
  destination->port = source->port;
  // Set ahead of the credentials because the clean-up on failure picks what to free by this value.
  destination->credType = source->credType;
  QorError error = QOR_OK;
  if (!QorDivuVovDup(source->vmSpec, &destination->vmSpec) ||
      !QorDivuVovDup(source->serverName, &destination->serverName)) {
    error = QOR_E_OUT_OF_MEMORY;
  }
  if (error == QOR_OK && source->thumbprint != nullptr && source->thumbprint[0] != '\0') {
    char address[kAddressBufferSize];
    // A null or empty server name also leaves the buffer empty, so a thumbprint without a server
    // ends in QOR_E_HOST_SERVER_NOT_FOUND.
    QorDivuVovResolveHostName(source->serverName, address, sizeof address);
    if (address[0] == '\0') {
      Log("QorDivuVov: Could not resolve server name for %s\n",
          source->serverName != nullptr ? source->serverName : "(null)");
      error = QOR_E_HOST_SERVER_NOT_FOUND;
    } else {
      // The old name is freed but its pointer is not reset here: QorDivuVovDup sets it to null
      // first, so a failed strdup does not lead to a second free below.
      free(destination->serverName);
      if (!QorDivuVovDup(address, &destination->serverName) ||
          !QorDivuVovDup(source->thumbprint, &destination->thumbprint)) {
        error = QOR_E_OUT_OF_MEMORY;
      } else {
        // The key is the address, the same text that QorDivuVovBuildRemotePath later puts in a
        // path built from serverName. Storing under the original name would make a look-up by that
        // address miss. The result is ignored, as a thumbprint that cannot be stored does not fail
        // the copy.
        QorDivuVovAddThumbprint(destination->serverName, destination->thumbprint);
      }
    }
  }
  // Taken from the process-wide setting, so whatever the source record holds in this field is not
  // carried over.
  destination->verifyCertificates = static_cast<uint32_t>(qorDivuVovState.verifyCertificates);
  if (error == QOR_OK) {
    error = QorDivuVovCopyCredentials(source, destination);
  }
  if (error != QOR_OK) {
    QorDivuVovFreeParamTexts(destination);
  }
  return error;
}

// An empty buffer is the only failure signal, which is why it is zeroed before anything else. Only
// the first address returned is used.
void QorDivuVovResolveHostName(const char *host, char *buffer, size_t length) {
  if (buffer == nullptr || length == 0) {
    return;
  }
  memset(buffer, 0, length);
  if (host == nullptr || host[0] == '\0') {
    return;
  }
  Log("QorDivuVov:  QorDivuVovResolveHostName: resolving %s\n", host);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricting the query to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  struct addrinfo *result = nullptr;
  int status = getaddrinfo(host, nullptr, &hints, &result);
  if (status == 0 && result != nullptr) {
    const auto *address = reinterpret_cast<const struct sockaddr_in *>(result->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    snprintf(buffer, length, "%s", text);
    Log("QorDivuVov:  QorDivuVovResolveHostName: returned %s\n", buffer);
  } else if (status != 0) {
    Log("QorDivuVov:  QorDivuVovResolveHostName no address returned.");
  } else {
    Log("QorDivuVov:  QorDivuVovResolveHostName getaddrinfo failed with error %d\n", status);
  }
  if (result != nullptr) {
    freeaddrinfo(result);
  }
}

// Returns QOR_OK on every path; a malformed thumbprint or a failed store shows only in the log. A
// caller that must know whether the entry exists has to ask QorDivuVovLookupThumbprint.
QorError QorDivuVovAddThumbprint(const char *host, const char *thumbprint) {
  SSLId *id = SSLId_CreateFromHexString(kThumbprintKind, thumbprint);
  if (id == nullptr) {
    Log("QorDivuVov: The thumbprint string |%s| is invalid\n", thumbprint);
    return QOR_OK;
  }
  SSLIdMemoryDb_Init();
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  if (db == nullptr) {
    Log("QorDivuVov: Failed to open the sslIdDb.\n");
  } else if (SSLIdDb_Store(db, host, id)) {
    Log("QorDivuVov: Added thumbprint %s to sslIdDb for %s\n", thumbprint, host);
  } else {
    Log("QorDivuVov: Failed to add thumbprint %s to memory database for %s\n", thumbprint, host);
  }
  // The id is released here whether or not the store succeeded.
  SSLId_Free(id);
  return QOR_OK;
}

// An empty expectedThumbprint afterwards means that none is known for the host. The host must be
// spelled as it was when stored, for example as the resolved address.
void QorDivuVovFillVerifyParam(const char *host, SSLVerifyParam *verify) {
  memset(verify, 0, sizeof *verify);
  if (host == nullptr) {
    return;
  }
  snprintf(verify->hostName, sizeof verify->hostName, "%s", host);
  SSLIdMemoryDb_Init();
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  if (db == nullptr) {
    return;
  }
  // A look-up takes no use of the mapping: nothing to release, and later sessions find it too.
  SSLId *id = SSLIdDb_Lookup(db, host, kThumbprintKind);
  if (id != nullptr) {
    snprintf(verify->expectedThumbprint, sizeof verify->expectedThumbprint, "%s",
             SSLId_ToString(id));
    SSLId_Free(id);
  }
}

bool QorDivuVovLookupThumbprint(const char *host) {
  SSLIdMemoryDb_Init();
  SSLIdDbOps *db = SSLIdMemoryDb_GetOps();
  if (db == nullptr) {
    Log("QorDivuVov: Failed to open the sslIdDb.\n");
    return false;
  }
  SSLId *id = SSLIdDb_Lookup(db, host, kThumbprintKind);
  if (id == nullptr) {
    Log("QorDivuVov: Thumbprint for %s not found in memory database\n", host);
    return false;
  }
  Log("QorDivuVov: Found Thumbprint for %s in memory database\n", host);
  SSLId_Free(id);
  return true;
}

// Null params or a null serverName give a local connection, whose params stay zeroed. On failure
// *connection is null; on success the caller owns the record and ends it with
// QorDivuVov_Disconnect.
QorError QorDivuVov_Connect(const QorDivuVovConnectParams *params,
                            QorDivuVovConnection **connection) {
  if (connection == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  *connection = nullptr;
  if (qorDivuVovState.initCount == 0) {
    return QOR_E_DISK_NOINIT;
  }
  auto *newConnection =
      static_cast<QorDivuVovConnection *>(calloc(1, sizeof(QorDivuVovConnection)));
  if (newConnection == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  newConnection->isRemote = params != nullptr && params->serverName != nullptr ? 1 : 0;
  if (newConnection->isRemote != 0) {
    // Three-text credentials are turned away before anything is copied, although the copy routine
    // can handle them.
    QorError error = params->credType == QORDIVUVOV_CRED_THREE_TEXTS
                         ? QOR_E_NOT_SUPPORTED
                         : QorDivuVovCopyConnectParams(params, &newConnection->params);
    if (error != QOR_OK) {
      // Freeing the record is enough: either nothing was copied, or the failed copy has already
      // released its texts.
      free(newConnection);
      return error;
    }
  }
  *connection = newConnection;
  return QOR_OK;
}

// Adds a transport plugin session to a plain connection. The plugin is asked only for a remote
// connection with a snapshot reference and with user name and password or no credentials;
// otherwise the plain connection is returned as a success.
QorError QorDivuVov_ConnectEx(const QorDivuVovConnectParams *params, bool readOnly,
                              const char *snapshotRef, const char *transportModes,
                              QorDivuVovConnection **connection) {
  QorError error = QorDivuVov_Connect(params, connection);
  if (error != QOR_OK) {
    return error;
  }
  QorDivuVovConnection *made = *connection;
  const QorDivuVovTransportPlugin *plugin = qorDivuVovState.plugin;
  uint32_t credType = made->params.credType;
  if (made->isRemote == 0 || plugin == nullptr ||
      (credType != QORDIVUVOV_CRED_USERNAME_PASSWORD && credType != QORDIVUVOV_CRED_NONE) ||
      snapshotRef == nullptr) {
    return QOR_OK;
  }
  made->readOnly = readOnly;
  made->pluginConnection = plugin->connect(&made->params, snapshotRef, readOnly);
  // Zero means the plugin declined. The connection is still returned, without a plugin session.
  if (made->pluginConnection == 0) {
    Log("QorDivuVov:  Advanced transport modes not available for opening %s.\n",
        made->params.vmSpec != nullptr ? made->params.vmSpec : "(null)");
    return QOR_OK;
  }
  if (transportModes != nullptr) {
    plugin->setModes(made->pluginConnection, transportModes);
  }
  // Asked after setModes, so the answer reflects the caller's choice. An empty answer fails the
  // whole call, unlike a declined session.
  const char *modes = plugin->getModes(made->pluginConnection);
  if (modes == nullptr || modes[0] == '\0') {
    Log("QorDivuVov: No transport modes available to access disks.\n");
    // Ends the plugin session and frees the record, so the caller's pointer must be cleared right
    // after.
    QorDivuVov_Disconnect(made);
    *connection = nullptr;
    return QOR_E_INVALID_ARG;
  }
  return QOR_OK;
}

QorError QorDivuVov_Disconnect(QorDivuVovConnection *connection) {
  if (connection == nullptr) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  // The plugin session ends before the texts are freed, since the plugin was given a pointer to
  // these params. After the kit's last exit the plugin is null and this step is skipped.
  if (connection->pluginConnection != 0 && qorDivuVovState.plugin != nullptr) {
    qorDivuVovState.plugin->disconnect(connection->pluginConnection);
  }
  QorDivuVovFreeParamTexts(&connection->params);
  free(connection);
  return QOR_OK;
}

QorError QorDivuVov_GetConnectParams(const QorDivuVovConnection *connection,
                                     QorDivuVovConnectParams **params) {
  // QorDivuVov_Connect sets isRemote to 0 or 1, so a larger value marks a record it did not make.
  if (connection == nullptr || connection->isRemote > 1 || params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  auto *copy = static_cast<QorDivuVovConnectParams *>(calloc(1, sizeof(QorDivuVovConnectParams)));
  if (copy == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  if (connection->isRemote != 0) {
    // A connection made with a thumbprint already holds an address as its server name, so it is
    // resolved again to the same text and its thumbprint is stored again. A local connection
    // yields a zeroed record.
    QorError error = QorDivuVovCopyConnectParams(&connection->params, copy);
    if (error != QOR_OK) {
      free(copy);
      return error;
    }
  }
  *params = copy;
  return QOR_OK;
}

void QorDivuVov_FreeConnectParams(QorDivuVovConnectParams *params) {
  if (params == nullptr) {
    return;
  }
  QorDivuVovFreeParamTexts(params);
  free(params);
}

// Turns a disk path into the text that the disk library opens, and hands it to the caller to free.
// A local connection gets a plain copy. A ticket connection is formatted from its own params,
// while user name and password go through the management library first. The remote forms carry a
// ticket or password in clear text, so the result should not be logged.
QorError QorDivuVovBuildRemotePath(const QorDivuVovConnection *connection, const char *diskPath,
                                   bool readOnly, char **remotePath) {
  *remotePath = nullptr;
  if (connection == nullptr || connection->isRemote == 0) {
    *remotePath = strdup(diskPath);
    return *remotePath != nullptr ? QOR_OK : QOR_E_OUT_OF_MEMORY;
  }
  const QorDivuVovConnectParams &params = connection->params;
  if (params.credType == QORDIVUVOV_CRED_THREE_TEXTS || params.credType == QORDIVUVOV_CRED_NONE) {
    return QOR_E_NOT_SUPPORTED;
  }
  QorError pathError = QorDivuVovCheckRemoteDiskPath(diskPath);
  if (pathError != QOR_OK) {
    return pathError;
  }
  char *path = nullptr;
  if (params.credType == QORDIVUVOV_CRED_TICKET) {
    const QorDivuVovTicketCredentials *ticket = params.credentials.ticket;
    if (ticket == nullptr) {
      return QOR_E_INVALID_ARG;
    }
    path = Str_Asprintf(nullptr, "%s://%s@%s:%d!%s", ticket->service, diskPath, params.serverName,
                        static_cast<int>(params.port), ticket->ticket);
    *remotePath = path;
    return path != nullptr ? QOR_OK : QOR_E_OUT_OF_MEMORY;
  }

  const QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library == nullptr) {
    QorDivuVovWarnMellMissing();
    return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  QorDivuVovMellTicket *ticket = nullptr;
  QorError error = mell.getNfcTicket(&params, diskPath, readOnly, &ticket);
  if (error != QOR_OK) {
    return error;
  }
  // Must come before the ticket is freed below, and before the path is used, so that the host's
  // thumbprint is known when a session looks it up.
  if (ticket != nullptr) {
    QorDivuVovRegisterTicketThumbprint(ticket);
  }
  // With a vmSpec, the service, host, port and session ticket all come from the ticket, and the
  // host may differ from the server connected to. Without one, the path carries the user name and
  // password, and the ticket adds at most a thumbprint.
  if (params.vmSpec != nullptr) {
    // The ticket comes from a library outside the system: one without its texts opens nothing.
    if (ticket == nullptr || ticket->service == nullptr || ticket->host == nullptr ||
        ticket->sessionTicket == nullptr) {
      error = QOR_E_FAIL;
    } else {
      path = Str_Asprintf(nullptr, "%s://%s@%s:%d!%s", ticket->service, diskPath, ticket->host,
                          static_cast<int>(ticket->port), ticket->sessionTicket);
    }
  } else if (params.credentials.text.userName != nullptr &&
             params.credentials.text.password != nullptr) {
    path = Str_Asprintf(nullptr, "ha-nfc://%s@%s:%d?%s/%s", diskPath, params.serverName,
                        static_cast<int>(params.port), params.credentials.text.userName,
                        params.credentials.text.password);
  } else {
    error = QOR_E_INVALID_ARG;
  }
  // The path holds its own copy of the ticket's texts by now. This also runs when the ticket was
  // incomplete, so it goes back to the library that made it on that branch too.
  if (ticket != nullptr) {
    mell.freeNfcTicket(ticket);
  }
  // No error but no path can only mean that formatting ran out of memory.
  if (error == QOR_OK && path == nullptr) {
    error = QOR_E_OUT_OF_MEMORY;
  }
  *remotePath = path;
  return error;
}
