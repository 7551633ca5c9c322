/*
 * Disk-kit operations that make, copy and maintain disks: create, child, clone (local, and the
 * upload and download roads over NFC), delete, rename, grow, shrink, defragment, attach, check and
 * repair, space and parent-path queries, access preparation through the management library and
 * clean-up through the transport plugin.
 */
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "divuVov.h"
#include "log.h"
#include "nfcFile.h"
#include "qorDivuVovInt.h"
#include "ssl.h"

namespace {

/* The caller's progress output behind the disk library's (data, done, total). */
struct QorDivuVovProgress {
  // May be null when the caller wants no progress. Both adapters in this file then answer true,
  // the same value a callback gives to carry on.
  QorDivuVovProgressFunc func;
  // Handed back unchanged as the first argument of func; nothing in this file looks inside it.
  void *data;
};

// Turns done and total into a whole percent: 1 of 3 gives 33, because the cast drops the fraction.
// The callback's answer goes back to the disk library as it is. The state must point to a live
// QorDivuVovProgress, since it is read without a null test.
bool QorDivuVovProgressAdapter(void *state, uint64_t done, uint64_t total) {
  const auto *progress = static_cast<const QorDivuVovProgress *>(state);
  if (progress->func == nullptr) {
    return true;
  }
  // A total of zero counts as finished and gives 100 instead of a division by zero. The product is
  // formed in floating point, so a large done cannot wrap when multiplied by 100.
  double percent = total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / total;
  // Should done run past total, the caller still sees at most 100: 205 of 200 would be 102.5 and
  // is cut back.
  if (percent > 100.0) {
    percent = 100.0;
  }
  return progress->func(progress->data, static_cast<int>(percent));
}

// The flag isRemote is 0 for a local connection and 1 for a remote one. A larger value is refused
// like a null pointer, before an entry point acts on anything else in the connection.
bool QorDivuVovConnectionUsable(const QorDivuVovConnection *connection) {
  return connection != nullptr && connection->isRemote <= 1;
}

/* The disk library's create record for a kit disk type; false for a type the kit cannot make. */
bool QorDivuVovFillCreateType(uint32_t diskType, DivuVovCreateParam *param) {
  // One grain size serves the three sparse types that set it below; changing it changes all of
  // them.
  constexpr uint64_t kGrain = 128;
  switch (diskType) {
    case QORDIVUVOV_DISK_MONOLITHIC_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE;
      param->sparse.grainSize = kGrain;
      return true;
    case QORDIVUVOV_DISK_MONOLITHIC_FLAT:
      param->createType = DIVUVOV_CREATETYPE_MONOLITHIC_FLAT;
      param->monolithicFlat.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
      return true;
    case QORDIVUVOV_DISK_SPLIT_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_TWOGB_SPARSE;
      param->sparse.grainSize = kGrain;
      return true;
    case QORDIVUVOV_DISK_SPLIT_FLAT:
      param->createType = DIVUVOV_CREATETYPE_TWOGB_FLAT;
      param->twoGbFlat.preallocate = true;
      return true;
    case QORDIVUVOV_DISK_CLUSTER_FLAT:
      param->createType = DIVUVOV_CREATETYPE_ZELT;
      param->zelt.allocation = DIVUVOV_ALLOC_ZERO_PREALLOCATED;
      return true;
    case QORDIVUVOV_DISK_STREAM_OPTIMIZED:
      param->createType = DIVUVOV_CREATETYPE_STREAM_OPTIMIZED;
      param->sparse.grainSize = kGrain;
      return true;
    // Only the create type is set here. The record's other fields keep what the caller's
    // initialization gave them, so each caller must clear the record first.
    case QORDIVUVOV_DISK_CLUSTER_SPARSE:
      param->createType = DIVUVOV_CREATETYPE_ZELT_SPARSE;
      return true;
    // A type without a case leaves the record as it was, so callers must test the result before
    // they use createType.
    default:
      return false;
  }
}

/* The create record for a new disk of the kit's parameters at path. */
QorError QorDivuVovBuildCreateParam(const QorDivuVovCreateParams *params, const char *path,
                                    DivuVovCreateParam *param) {
  *param = DivuVovCreateParam{};
  // The record has just been reset, so fields that the chosen type does not use hold their
  // defaults and nothing from an earlier use.
  if (!QorDivuVovFillCreateType(params->diskType, param)) {
    return QOR_E_INVALID_ARG;
  }
  // The three named adapters are handed over with the kit's own number, so the kit's and the disk
  // library's numbers must agree for them. Only the unknown adapter is mapped to another constant.
  switch (params->adapterType) {
    case QORDIVUVOV_ADAPTER_IDE:
    case QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC:
    case QORDIVUVOV_ADAPTER_SCSI_LSILOGIC:
      param->adapterType = params->adapterType;
      break;
    case QORDIVUVOV_ADAPTER_UNKNOWN:
      param->adapterType = DIVUVOV_ADAPTER_NONE;
      break;
    default:
      // Any other number would reach the disk's descriptor as some other adapter.
      return QOR_E_INVALID_ARG;
  }
  param->fileName = path;
  // Passed on without conversion. The capacity counts sectors: where this file needs bytes it
  // multiplies by 512.
  param->capacity = params->capacity;
  return QOR_OK;
}

// Asks for existence only, so a folder or an unreadable file counts as well. Any failure of access
// counts as absent, including a parent folder that may not be searched or a symbolic link whose
// target is gone. The answer holds only for the moment of the call.
bool QorDivuVovPathExists(const char *path) {
  return access(path, F_OK) == 0;
}

/* The caller's progress as an NFC transfer reports it: the percent passes through. */
bool QorDivuVovNfcProgress(void *state, uint32_t percent) {
  const auto *progress = static_cast<const QorDivuVovProgress *>(state);
  // A missing state is tolerated here as well as a missing callback; both answer true.
  return progress == nullptr || progress->func == nullptr ||
         progress->func(progress->data, static_cast<int>(percent));
}

/* An NFC failure as the kit reports it: the NFC code above the kit's own. */
QorError QorDivuVovNfcError(NfcErrorCode code, QorError kitError) {
  // Code 5 with kit error 1 gives 0x500000001. The kit error must fit in the low 32 bits, or the
  // two parts would run into each other. A caller that wants the plain kit error has to mask off
  // the upper half.
  return (static_cast<QorError>(code) << 32) | kitError;
}

/* An NFC session to a host and the authorization-service connection it runs on; both go when it
 * ends. */
struct QorDivuVovNfcSession {
  // Null until a connect has succeeded; End uses this member alone to decide whether there is
  // something to release.
  NfcSession *session = nullptr;
  // Released together with the session by one call and never separately.
  CnxConnection *connection = nullptr;

  QorDivuVovNfcSession() = default;
  // Copying is forbidden because two objects holding the same pointers would release the session
  // twice.
  QorDivuVovNfcSession(const QorDivuVovNfcSession &) = delete;
  QorDivuVovNfcSession &operator=(const QorDivuVovNfcSession &) = delete;
  // Covers the early returns of the upload, the download and the remote delete, so those functions
  // need no clean-up of their own on each error path.
  ~QorDivuVovNfcSession() { End(); }
  // May be called early, as the upload does. The pointers are cleared afterwards, so the
  // destructor's second call finds nothing to release.
  void End() {
    if (session != nullptr) {
      Nfc_FreeSessionAndCnx(session, connection);
    }
    session = nullptr;
    connection = nullptr;
  }
};

/* Whether a service named by a ticket is the host's own NFC service (1) or the host agent's (0);
 * -1 for any other. */
int QorDivuVovNfcSessionKind(const char *service) {
  // Two names lead to the same kind. The comparison is exact, including upper and lower case, and
  // a null service falls through to -1.
  if (service != nullptr && (strcmp(service, "ha-nfc") == 0 || strcmp(service, "nfc") == 0)) {
    return 1;
  }
  if (service != nullptr && strcmp(service, "tirn-nfc") == 0) {
    return 0;
  }
  // Callers must test for a negative value before they compare the kind with 1; otherwise an
  // unknown service would pass for the host agent's.
  return -1;
}

/* Logs in to the host's authorization service and turns the connection into an NFC session. */
bool QorDivuVovNfcConnect(const char *host, int port, const char *user, const char *secret,
                          bool directHost, QorDivuVovNfcSession *out, char **errorText) {
  // Static, so the address given to the NFC library stays valid after this function returns. Being
  // const, the flag stays false, and no connect is ended through it.
  static const std::atomic<bool> kNeverTerminate{false};
  SSLVerifyParam verify;
  // Filled for the host that is really contacted. With a ticket from the management library that
  // is the ticket's host, which may differ from the connection's server name.
  QorDivuVovFillVerifyParam(host, &verify);
  // The session and its connection are written straight into out, which then owns them. Callers
  // with a ticket pass a null user and put the ticket in secret.
  return Nfc_EstablishAuthdCnx(host, port, user, secret, directHost, &kNeverTerminate, &verify,
                               false, &out->session, &out->connection, errorText);
}

/* Starts an NFC session for path on the connection's host: through a ticket of the management
 * library when the connection names a virtual machine, through the connection's ticket record, or
 * with its user name and password. */
QorError QorDivuVovStartNfcSession(const QorDivuVovConnection *connection, const char *path,
                                   bool write, QorDivuVovNfcSession *out) {
  const QorDivuVovConnectParams &params = connection->params;
  char *errorText = nullptr;
  QorError result = QOR_OK;
  // A virtual machine comes first: when vmSpec is set, the credential type is not looked at here,
  // and host, port and secret all come from the ticket fetched below.
  if (params.vmSpec != nullptr) {
    const QorDivuVovMell &mell = qorDivuVovState.mell;
    // The function pointers in mell are called only after this test has shown that the library is
    // loaded.
    if (mell.library == nullptr) {
      QorDivuVovWarnMellMissing();
      return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
    }
    QorDivuVovMellTicket *ticket = nullptr;
    // The management library takes a read-only flag where this function takes write, hence the
    // negation: write false asks for a read-only ticket.
    result = mell.getNfcTicket(&params, path, !write, &ticket);
    if (result != QOR_OK) {
      return result;
    }
    // A success code with an incomplete ticket is still a failure, as there is nothing to log in
    // with. The code sets result instead of returning, so that a partly filled ticket still
    // reaches the release below.
    if (ticket == nullptr || ticket->host == nullptr || ticket->sessionTicket == nullptr) {
      result = QOR_E_FAIL;
    } else {
      // Done before the connect, which gathers its verification data for this same host.
      QorDivuVovRegisterTicketThumbprint(ticket);
      int kind = QorDivuVovNfcSessionKind(ticket->service);
      if (kind < 0) {
        Warning("QorDivuVov: Unknown service: %s\n",
                ticket->service != nullptr ? ticket->service : "(null)");
        result = QOR_E_NOT_SUPPORTED;
      } else if (!QorDivuVovNfcConnect(ticket->host, ticket->port, nullptr, ticket->sessionTicket,
                                       kind == 1, out, &errorText)) {
        Warning("QorDivuVov: NFC Error during ticket connect: %s",
                errorText != nullptr ? errorText : "");
        result = QOR_E_CANNOT_CONNECT_TO_HOST;
      }
    }
    // The connect reads host and session ticket out of this record, so it is released only after
    // the connect has returned, whether that worked or not.
    if (ticket != nullptr) {
      mell.freeNfcTicket(ticket);
    }
  } else if (params.credType == QORDIVUVOV_CRED_TICKET) {
    // Here the ticket record supplies only the service name and the secret; server name and port
    // come from the connection.
    const QorDivuVovTicketCredentials *ticket = params.credentials.ticket;
    int kind = QorDivuVovNfcSessionKind(ticket != nullptr ? ticket->service : nullptr);
    // A null ticket also yields a negative kind. No connect has been tried yet, so errorText is
    // still null and the direct return leaves nothing to free.
    if (ticket == nullptr || kind < 0) {
      Warning("QorDivuVov: Unknown service: %s\n",
              ticket != nullptr && ticket->service != nullptr ? ticket->service : "(null)");
      return QOR_E_NOT_SUPPORTED;
    }
    if (!QorDivuVovNfcConnect(params.serverName, static_cast<int>(params.port), nullptr,
                              ticket->ticket, kind == 1, out, &errorText)) {
      Warning("QorDivuVov: Unable to establish an NFC connection. NFC Error : %s\n",
              errorText != nullptr ? errorText : "");
      result = QOR_E_CANNOT_CONNECT_TO_HOST;
    }
  } else if (!QorDivuVovNfcConnect(params.serverName, static_cast<int>(params.port),
                                   params.credentials.text.userName,
                                   params.credentials.text.password, true, out, &errorText)) {
    // No service name is involved in this branch, so the login was made with directHost set to
    // true.
    Warning("QorDivuVov: NFC Error during user connect: %s", errorText != nullptr ? errorText : "");
    result = QOR_E_CANNOT_CONNECT_TO_HOST;
  }
  // Each branch that tried a connect arrives here. The pointer is still null when no message was
  // made, which free accepts.
  free(errorText);
  return result;
}

/* Whether the host has a file of kind at path (one get-files-info exchange). */
bool QorDivuVovRemoteFileExists(NfcSession *session, uint32_t kind, const char *path) {
  // The request takes a writable char pointer, so the path is copied into a string that lives
  // until the exchange is over.
  std::string source(path);
  NfcFilesInfo info = {};
  info.type = kind;
  info.sourcePath = source.data();
  NfcErrorCode code = Nfc_GetFilesInfo(session, 1, &info);
  // A failed exchange is answered like a missing file. The upload then goes on to the transfer,
  // and the delete reports that the file was not found; the log line tells the two cases apart.
  if (code != NFC_SUCCESS) {
    Log("QorDivuVov: GetFilesInfo for %s Error: %s\n", path, Nfc_GetLastErrorString(session));
    return false;
  }
  // A successful exchange says nothing about the file itself; its own status does, and 0 means it
  // is there.
  return info.status == 0;
}

/* The adapter name a disk's metadata gives its adapter type; NULL for none. */
const char *QorDivuVovAdapterName(uint32_t adapterType) {
  // These names are the ones that QorDivuVovAdapterType in qorDivuVovDisk.cpp turns back into
  // numbers, so a new adapter has to be added in both places.
  switch (adapterType) {
    case QORDIVUVOV_ADAPTER_IDE:
      return "ide";
    case QORDIVUVOV_ADAPTER_SCSI_BUSLOGIC:
      return "buslogic";
    case QORDIVUVOV_ADAPTER_SCSI_LSILOGIC:
      return "lsilogic";
    // Null makes QorDivuVovUpdateUploadedDisk leave the adapter alone and write only the hardware
    // version.
    default:
      return nullptr;
  }
}

/* A download's transfer flags for the destination's disk type; 0 for a type it cannot make. */
uint32_t QorDivuVovDownloadTypeFlags(uint32_t diskType, bool *supported) {
  *supported = true;
  // Zero is also a valid answer, so callers must look at supported and not at the flags. The value
  // 0x440 for monolithic flat joins the 0x400 of monolithic sparse with the 0x40 of split flat.
  switch (diskType) {
    case QORDIVUVOV_DISK_MONOLITHIC_SPARSE:
      return 0x400;
    case QORDIVUVOV_DISK_MONOLITHIC_FLAT:
      return 0x440;
    case QORDIVUVOV_DISK_SPLIT_FLAT:
      return 0x40;
    case QORDIVUVOV_DISK_CLUSTER_FLAT:
      return 8;
    case QORDIVUVOV_DISK_STREAM_OPTIMIZED:
      return 0x800;
    case QORDIVUVOV_DISK_SPLIT_SPARSE:
    case QORDIVUVOV_DISK_UNCHANGED:
      return 0;
    default:
      *supported = false;
      return 0;
  }
}

/* The directory of path, for the free-space test of a download ("." for a bare name). */
std::string QorDivuVovDirectoryOf(const char *path) {
  // The path "/data/vm/disk" gives "/data/vm", "/disk" gives "/" and "disk" gives ".".
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    return ".";
  }
  // Without this case a file directly under the root would give an empty string, which statvfs
  // cannot look up.
  if (slash == path) {
    return "/";
  }
  return std::string(path, slash - path);
}

/* Asks the host whether the source disk fits at dstPath: QOR_E_DISK_FULL when it does not. */
QorError QorDivuVovCheckRemoteSpace(NfcSession *session, const char *dstPath, const char *srcPath,
                                    uint32_t transferFlags) {
  DiskHandle *disk = nullptr;
  DivuVovInfo *info = nullptr;
  // The source is opened just for this question, read-only and without a lock. Disk and info come
  // from one call, and both are released before the transfer reads the file by its path.
  if (DivuVov_IsFailure(
          DivuVov_OpenWithInfo(srcPath, OPEN_RDONLY | OPEN_PARENT, nullptr, &disk, &info))) {
    return QOR_OK;  // the put itself reports why the source cannot be read
  }
  uint64_t used = 0;
  QorError result = QOR_OK;
  // When the used space cannot be found, the host is not asked and QOR_OK is returned. That result
  // therefore means only that no lack of space is known.
  if (DivuVov_IsSuccess(DivuVov_BottomLinkSpaceUsed(disk, true, &used))) {
    std::string dest(dstPath);
    NfcFilesInfo request = {};
    request.type = NFC_FILE_DISK;
    request.destPath = dest.data();
    // A thin transfer, which carries the not-zeroed flag, asks with 0; any other upload asks with
    // 1.
    request.diskKind = (transferFlags & NFC_DISK_CREATE_NOT_ZEROED) != 0 ? 0 : 1;
    // From sectors to bytes: 2048 sectors become 1048576.
    request.capacity = info->capacity * 512;
    request.spaceUsed = used;
    // Stays in the request when the disk data base holds no hardware version. A stored text that
    // does not start with a number becomes 0 through strtoul.
    request.hwVersion = UINT32_MAX;
    char *version = nullptr;
    if (DivuVov_IsSuccess(DivuVov_DBGet(disk, "virtualHWVersion", &version)) &&
        version != nullptr) {
      request.hwVersion = static_cast<uint32_t>(strtoul(version, nullptr, 10));
    }
    free(version);
    // A failed question is logged and does not stop the upload; only an answer with status 3 does.
    if (Nfc_PutFilesInfo(session, 1, &request) != NFC_SUCCESS) {
      Log("QorDivuVov: PutFilesInfo for %s Error: %s\n", dstPath, Nfc_GetLastErrorString(session));
    } else if (request.status == 3) {
      result = QOR_E_DISK_FULL;
    }
  }
  DivuVov_FreeInfo(info);
  DivuVov_Close(disk);
  return result;
}

/* Gives the uploaded disk the adapter and hardware version the caller asked for; a failure is only
 * reported. */
void QorDivuVovUpdateUploadedDisk(QorDivuVovConnection *dstConnection, const char *dstPath,
                                  const QorDivuVovCreateParams *params) {
  QorDivuVovHandle *handle = nullptr;
  // Flags 0 ask for a writable, buffered open of the whole chain. On a read-only connection that
  // open is refused, which ends in the warning below.
  QorError result = QorDivuVov_Open(dstConnection, dstPath, 0, &handle);
  const char *adapter = QorDivuVovAdapterName(params->adapterType);
  if (result == QOR_OK && adapter != nullptr) {
    result = QorDivuVov_WriteMetadata(handle, "adapterType", adapter);
  }
  // The version is written only if the open and, where there was one, the adapter write succeeded.
  if (result == QOR_OK) {
    std::string version = std::to_string(params->hwVersion);
    result = QorDivuVov_WriteMetadata(handle, "virtualHWVersion", version.c_str());
  }
  // The handle is closed after a failed write as well. The first error is kept, and the result of
  // the close counts only when everything before it worked.
  if (handle != nullptr) {
    QorError closed = QorDivuVov_Close(handle);
    result = result == QOR_OK ? closed : result;
  }
  if (result != QOR_OK) {
    Warning("QorDivuVov:  Update H/W Version and Adapter type failed with error %" PRIu64 "\n",
            result);
  }
}

// Runs in fixed order: start a session, look for an existing file, ask for space, transfer, then
// adjust the adapter and version over a second connection. A failure before the end of the
// transfer stops the rest. params may be null; the disk is then sent without that last step.
QorError QorDivuVovUpload(QorDivuVovConnection *dstConnection, const char *dstPath,
                          const char *srcPath, const QorDivuVovCreateParams *params,
                          QorDivuVovProgress *progress, bool overwrite) {
  // Other credential types are refused before any connection is made, even if the connection names
  // a virtual machine.
  if (dstConnection->params.credType != QORDIVUVOV_CRED_USERNAME_PASSWORD) {
    return QOR_E_NOT_SUPPORTED;
  }
  QorDivuVovNfcSession nfc;
  QorError result = QorDivuVovStartNfcSession(dstConnection, dstPath, overwrite, &nfc);
  if (result != QOR_OK) {
    return result;
  }
  // The file lies on the host, so this question needs the open session. With overwrite it is not
  // asked at all.
  if (!overwrite && QorDivuVovRemoteFileExists(nfc.session, NFC_FILE_DISK, dstPath)) {
    return QOR_E_FILE_ALREADY_EXISTS;
  }
  uint32_t transferFlags = NFC_DISK_CREATE_ZELT;
  if (overwrite) {
    transferFlags |= NFC_FLAG_OVERWRITE;
  }
  // This is the only disk type that changes the flags. With any other type in params the upload
  // still creates the kind set above.
  if (params != nullptr && params->diskType == QORDIVUVOV_DISK_CLUSTER_THIN_TRANSFER) {
    transferFlags |= NFC_DISK_CREATE_NOT_ZEROED;
  }
  result = QorDivuVovCheckRemoteSpace(nfc.session, dstPath, srcPath, transferFlags);
  if (result != QOR_OK) {
    return result;
  }
  NfcErrorCode code = Nfc_PutFile(nfc.session, srcPath, dstPath, NFC_FILE_DISK, transferFlags,
                                  QorDivuVovNfcProgress, progress);
  if (code != NFC_SUCCESS) {
    return QorDivuVovNfcError(code, QOR_E_CANNOT_CONNECT_TO_HOST);
  }
  // The disk is opened over a connection of its own; a host may serve one at a time.
  nfc.End();
  // The outcome of this step does not reach the caller: the disk has already arrived, so the
  // upload reports success and a problem shows only in the log.
  if (params != nullptr) {
    QorDivuVovUpdateUploadedDisk(dstConnection, dstPath, params);
  }
  return QOR_OK;
}

// Checks of arguments, destination, type and local space come before the session, so a request
// that fails one of them never contacts the host.
QorError QorDivuVovDownload(const char *dstPath, QorDivuVovConnection *srcConnection,
                            const char *srcPath, const QorDivuVovCreateParams *params,
                            QorDivuVovProgress *progress, bool overwrite) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // The bits of the disk type are joined in below: split flat with overwrite gives 4 | 16 | 0x40,
  // which is 0x54.
  uint32_t transferFlags = overwrite ? 4 | 16 : 4;
  if (!overwrite && QorDivuVovPathExists(dstPath)) {
    return QOR_E_FILE_ALREADY_EXISTS;
  }
  bool supported = false;
  transferFlags |= QorDivuVovDownloadTypeFlags(params->diskType, &supported);
  if (!supported) {
    return QOR_E_NOT_SUPPORTED;
  }
  if (params->diskType == QORDIVUVOV_DISK_SPLIT_FLAT) {
    // A preallocated download must fit before any byte moves.
    struct statvfs fs {};
    std::string directory = QorDivuVovDirectoryOf(dstPath);
    if (statvfs(directory.c_str(), &fs) != 0) {
      return QOR_E_FILE_ERROR;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes.
    unsigned __int128 freeBytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
    // The product needs more than 64 bits for a huge capacity. 2^55 sectors times 512 is 2^64,
    // which would wrap to 0 and seem to fit on any disk.
    unsigned __int128 needed = static_cast<unsigned __int128>(params->capacity) * 512;
    if (freeBytes < needed) {
      return QOR_E_DISK_FULL;
    }
  }
  QorDivuVovNfcSession nfc;
  // The session only reads, so write is false; a ticket from the management library is then
  // requested as read-only.
  QorError result = QorDivuVovStartNfcSession(srcConnection, srcPath, false, &nfc);
  if (result != QOR_OK) {
    return result;
  }
  NfcErrorCode code = Nfc_GetFile(nfc.session, srcPath, dstPath, NFC_FILE_DISK, transferFlags,
                                  nullptr, nullptr, QorDivuVovNfcProgress, progress);
  if (code != NFC_SUCCESS) {
    return QorDivuVovNfcError(code, QOR_E_CANNOT_CONNECT_TO_HOST);
  }
  return QOR_OK;
}

/* A name next to path that no file holds yet, keeping its extension (the disk library picks
 * extent names from it). */
std::string QorDivuVovSiblingName(const char *path, const char *tag) {
  // With tag "new" and process id 42, "/d/disk.ext" becomes "/d/disk-new-42-0.ext". The name stays
  // in the same folder, so a later rename need not move data to another file system.
  std::string text(path);
  size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  // A dot in a folder name is no extension. In "/a.b/disk" it stands before the last slash, so the
  // addition goes at the very end: "/a.b/disk-old-42-0".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    dot = text.size();
  }
  // The process id keeps two processes apart, and attempt steps past names already taken. The name
  // is looked up but not reserved, so callers should use it soon.
  for (unsigned attempt = 0;; attempt++) {
    std::string name = text.substr(0, dot) + "-" + tag + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(attempt) + text.substr(dot);
    if (!QorDivuVovPathExists(name.c_str())) {
      return name;
    }
  }
}

/* Puts the finished copy at copyPath in place of the disk at path without ever leaving neither:
 * the old disk steps aside, the copy takes its name, and only then the old disk goes. */
DivuVovError QorDivuVovReplaceDisk(const char *path, const char *copyPath) {
  std::string aside = QorDivuVovSiblingName(path, "old");
  // If this first step fails nothing has moved yet: the old disk keeps its name, and the caller
  // removes the copy. The disk library does the renaming because a split disk consists of several
  // files.
  DivuVovError error = DivuVov_Rename(path, aside.c_str(), nullptr);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  error = DivuVov_Rename(copyPath, path, nullptr);
  if (DivuVov_IsFailure(error)) {
    // The old disk goes back to its name. The caller gets the error that stopped the replacement,
    // not the result of this way back.
    DivuVovError back = DivuVov_Rename(aside.c_str(), path, nullptr);
    if (DivuVov_IsFailure(back)) {
      Warning("QorDivuVov: The disk %s stays at %s: %s.\n", path, aside.c_str(),
              DivuVov_Err2String(back));
    }
    return error;
  }
  // The new disk already stands at path, so a leftover old one earns only a warning. Returning an
  // error would make the clone report failure although the copy is in place.
  DivuVovError removed = DivuVov_Unlink(aside.c_str(), nullptr);
  if (DivuVov_IsFailure(removed)) {
    Warning("QorDivuVov: The replaced disk %s could not be deleted: %s.\n", aside.c_str(),
            DivuVov_Err2String(removed));
  }
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// Clones between two local disks; the dispatcher sends remote connections elsewhere. The copy is
// written under the target name, and an existing destination is swapped out only after the copy
// has succeeded.
QorError QorDivuVovCloneLocal(const char *dstPath, QorDivuVovConnection *srcConnection,
                              const char *srcPath, const QorDivuVovCreateParams *params,
                              QorDivuVovProgress *progress, bool overwrite) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // Looked up once, before the copy starts. The answer decides both the name the copy is written
  // under and whether QorDivuVovReplaceDisk runs afterwards.
  bool replace = QorDivuVovPathExists(dstPath);
  if (replace && !overwrite) {
    return QOR_E_FILE_ALREADY_EXISTS;
  }
  // An existing destination stays whole until its copy is complete.
  std::string target = replace ? QorDivuVovSiblingName(dstPath, "new") : std::string(dstPath);
  DivuVovCreateParam param;
  // Built before the source is opened, so a bad disk or adapter type is refused with nothing to
  // undo.
  QorError result = QorDivuVovBuildCreateParam(params, target.c_str(), &param);
  if (result != QOR_OK) {
    return result;
  }
  char *diskPath = nullptr;
  result = QorDivuVovBuildRemotePath(srcConnection, srcPath, true, &diskPath);
  if (result != QOR_OK) {
    return result;
  }
  DiskHandle *source = nullptr;
  DivuVovError error =
      DivuVov_Open(diskPath, OPEN_PARENT | OPEN_RDONLY | OPEN_LOCK, nullptr, &source);
  // The same builder puts credentials into remote paths, so its result is wiped before release. A
  // plain memset just before free could be optimized away; explicit_bzero is not.
  explicit_bzero(diskPath, strlen(diskPath));
  free(diskPath);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  error = DivuVov_Clone(source, &param, QorDivuVovProgressAdapter, progress);
  // Closed before the replacement renames files. If source and destination are the same disk, it
  // is then no longer held open here.
  DivuVov_Close(source);
  if (DivuVov_IsSuccess(error) && replace) {
    error = QorDivuVovReplaceDisk(dstPath, target.c_str());
    if (DivuVov_IsFailure(error)) {
      // The swap failed, so the finished copy has no further use. The result of this delete is
      // dropped, and the caller gets the error of the swap.
      DivuVov_Unlink(target.c_str(), nullptr);
    }
  }
  return QorDivuVovTranslateDivuVovError(error);
}

/* Deletes the disk at path on the connection's host. */
QorError QorDivuVovRemoteUnlink(const QorDivuVovConnection *connection, const char *path) {
  QorDivuVovNfcSession nfc;
  QorError result = QorDivuVovStartNfcSession(connection, path, false, &nfc);
  if (result != QOR_OK) {
    return result;
  }
  // Asked first so that a missing disk comes back as the plain QOR_E_FILE_NOT_FOUND and not as an
  // NFC code joined with a kit error.
  if (!QorDivuVovRemoteFileExists(nfc.session, NFC_FILE_DISK, path)) {
    return QOR_E_FILE_NOT_FOUND;
  }
  // The null entry ends the list, since no count is passed along with it.
  const char *paths[] = {path, nullptr};
  uint16_t *failures = nullptr;
  NfcErrorCode code = Nfc_DeleteFiles(nfc.session, paths, &failures);
  free(failures);
  return code == NFC_SUCCESS ? QOR_OK : QorDivuVovNfcError(code, QOR_E_FAIL);
}

/* Tells the management library whether the virtual machine may be moved while its disks are
 * accessed. */
QorError QorDivuVovAllowDrevan(const char *operation, const QorDivuVovConnectParams *params,
                               const char *identity, bool allow) {
  if (params == nullptr || identity == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // The call concerns one virtual machine, so a connection record without vmSpec cannot be used
  // and is refused before any connect.
  if (params->vmSpec == nullptr) {
    Log("QorDivuVov: %s: You must supply a VM MoRef for this operation\n", operation);
    return QOR_E_INVALID_ARG;
  }
  const QorDivuVovMell &mell = qorDivuVovState.mell;
  if (mell.library == nullptr) {
    QorDivuVovWarnMellMissing();
    return QOR_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  QorDivuVovConnection *connection = nullptr;
  QorError result = QorDivuVov_Connect(params, &connection);
  if (result != QOR_OK) {
    return result;
  }
  // A remote connection's own record is preferred; for a local one the caller's record is passed.
  const QorDivuVovConnectParams *used = connection->isRemote != 0 ? &connection->params : params;
  result = mell.allowDrevan(used, identity, allow);
  // Must follow the call above, because used may point into the connection that ends here.
  QorDivuVov_Disconnect(connection);
  return result;
}

}  // namespace

// Makes the disk and then opens it once more to store the hardware version, which the create
// record does not carry.
QorError QorDivuVov_Create(QorDivuVovConnection *connection, const char *path,
                           const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                           void *progressData) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  // Disks are created on this host only. An empty path is refused too, before the disk library
  // sees it.
  if (params == nullptr || connection->isRemote != 0 || path == nullptr || *path == '\0') {
    return QOR_E_INVALID_ARG;
  }
  DivuVovCreateParam param;
  QorError result = QorDivuVovBuildCreateParam(params, path, &param);
  if (result != QOR_OK) {
    return result;
  }
  QorDivuVovProgress state{progress, progressData};
  DivuVovError error = DivuVov_Create(&param, QorDivuVovProgressAdapter, &state);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  DiskHandle *disk = nullptr;
  error = DivuVov_Open(path, OPEN_LOCK, nullptr, &disk);
  if (DivuVov_IsFailure(error)) {
    // The disk was made but cannot be opened, so it is deleted and a failed create leaves none
    // behind on purpose. The caller gets the error of the open, whatever the delete returns.
    DivuVov_Unlink(path, nullptr);
    return QorDivuVovTranslateDivuVovError(error);
  }
  std::string version = std::to_string(params->hwVersion);
  QorError set =
      QorDivuVovTranslateDivuVovError(DivuVov_DBSet(disk, "virtualHWVersion", version.c_str()));
  // A version that cannot be stored is logged and does not fail the create; what is returned is
  // the result of the close.
  if (set != QOR_OK) {
    Log("QorDivuVov: QorDivuVov_Create: Error while setting h/w version - %" PRIu64 "\n", set);
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Close(disk));
}

QorError QorDivuVov_CreateChild(QorDivuVovHandle *parent, const char *childPath, uint32_t diskType,
                                QorDivuVovProgressFunc progress, void *progressData) {
  if (parent == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (childPath == nullptr || *childPath == '\0') {
    return QOR_E_INVALID_ARG;
  }
  // Only the type and the file name are filled in. The caller has no parameter for capacity or
  // adapter, and those fields stay at their defaults.
  DivuVovCreateParam param{};
  if (!QorDivuVovFillCreateType(diskType, &param)) {
    return QOR_E_INVALID_ARG;
  }
  param.fileName = childPath;
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_CreateChild(parent->diskHandle, &param, QorDivuVovProgressAdapter, &state));
}

// Only picks the road: a remote destination means upload, a remote source means download, and two
// local ends mean a disk library clone. The upload accepts null params; the other two roads answer
// QOR_E_INVALID_ARG.
QorError QorDivuVov_Clone(QorDivuVovConnection *dstConnection, const char *dstPath,
                          QorDivuVovConnection *srcConnection, const char *srcPath,
                          const QorDivuVovCreateParams *params, QorDivuVovProgressFunc progress,
                          void *progressData, bool overwrite) {
  if (!QorDivuVovConnectionUsable(dstConnection) || !QorDivuVovConnectionUsable(srcConnection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (dstPath == nullptr || srcPath == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (dstConnection->isRemote != 0 && srcConnection->isRemote != 0) {
    // The upload reads its source from a local file.
    return QOR_E_NOT_SUPPORTED;
  }
  // One state serves all three roads. The local clone reads it through QorDivuVovProgressAdapter,
  // the two transfers through QorDivuVovNfcProgress.
  QorDivuVovProgress state{progress, progressData};
  if (dstConnection->isRemote != 0) {
    return QorDivuVovUpload(dstConnection, dstPath, srcPath, params, &state, overwrite);
  }
  if (srcConnection->isRemote != 0) {
    return QorDivuVovDownload(dstPath, srcConnection, srcPath, params, &state, overwrite);
  }
  return QorDivuVovCloneLocal(dstPath, srcConnection, srcPath, params, &state, overwrite);
}

QorError QorDivuVov_Unlink(QorDivuVovConnection *connection, const char *path) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  // The disk library deletes local disks only by path; on a remote connection the delete goes
  // through an NFC session instead.
  if (connection->isRemote != 0) {
    return QorDivuVovRemoteUnlink(connection, path);
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Unlink(path, nullptr));
}

// Takes no connection, so there is no remote form: both names go straight to the disk library.
QorError QorDivuVov_Rename(const char *srcPath, const char *dstPath) {
  if (srcPath == nullptr || dstPath == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  return QorDivuVovTranslateDivuVovError(DivuVov_Rename(srcPath, dstPath, nullptr));
}

// Works by path, not on an open handle. A remote connection is refused before the path is even
// looked at, and the new capacity is passed on unconverted.
QorError QorDivuVov_Grow(QorDivuVovConnection *connection, const char *path, uint64_t capacity,
                         bool forceGeometry, QorDivuVovProgressFunc progress, void *progressData) {
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (connection->isRemote != 0) {
    return QOR_E_NOT_SUPPORTED;
  }
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Grow(path, nullptr, capacity, forceGeometry, QorDivuVovProgressAdapter, &state));
}

QorError QorDivuVov_Shrink(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                           void *progressData) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(DivuVov_Shrink(
      handle->diskHandle, QorDivuVovProgressAdapter, &state, nullptr, nullptr, 0, 0));
}

QorError QorDivuVov_Defragment(QorDivuVovHandle *handle, QorDivuVovProgressFunc progress,
                               void *progressData) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  QorDivuVovProgress state{progress, progressData};
  return QorDivuVovTranslateDivuVovError(
      DivuVov_Defragment(handle->diskHandle, QorDivuVovProgressAdapter, &state, nullptr));
}

// On success the parent handle is used up and the caller must neither use nor close it again; only
// the child is left to close. On failure both handles stay with the caller unchanged.
QorError QorDivuVov_Attach(QorDivuVovHandle *parent, QorDivuVovHandle *child) {
  if (parent == nullptr || child == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  DivuVovError error = DivuVov_Attach(parent->diskHandle, child->diskHandle);
  if (DivuVov_IsSuccess(error)) {
    // The child now stands for the whole chain; the parent's disk handle is gone with it.
    free(parent->modeName);
    // QorDivuVov_Close must not be used here, as it would also close the disk handle that the
    // attach has taken over.
    free(parent);
  }
  return QorDivuVovTranslateDivuVovError(error);
}

// Only asks the question: both handles stay with the caller whatever the answer, unlike after a
// successful QorDivuVov_Attach.
QorError QorDivuVov_IsAttachPossible(QorDivuVovHandle *parent, QorDivuVovHandle *child) {
  if (parent == nullptr || child == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_IsAttachPossible(child->diskHandle, parent->diskHandle));
}

QorError QorDivuVov_SpaceNeededForClone(QorDivuVovHandle *handle, uint32_t diskType,
                                        uint64_t *bytes) {
  if (handle == nullptr) {
    return QOR_E_INVALID_HANDLE;
  }
  if (bytes == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  uint32_t createType = 0;
  // An unchanged type is passed on as create type 0. Any other type goes through
  // QorDivuVovFillCreateType, and only the create type is taken from the filled record.
  if (diskType != QORDIVUVOV_DISK_UNCHANGED) {
    DivuVovCreateParam param{};
    // The range is narrower than what the fill function may accept, so a type outside it is
    // refused even if a disk could be created with it.
    if (diskType < QORDIVUVOV_DISK_MONOLITHIC_SPARSE ||
        diskType > QORDIVUVOV_DISK_STREAM_OPTIMIZED ||
        !QorDivuVovFillCreateType(diskType, &param)) {
      return QOR_E_INVALID_ARG;
    }
    createType = param.createType;
  }
  return QorDivuVovTranslateDivuVovError(
      DivuVov_SpaceNeededForClone(handle->diskHandle, createType, bytes));
}

QorError QorDivuVov_GetParentFullPath(const char *childPath, const char *parentName, char *buffer,
                                      size_t bufferSize, size_t *requiredSize) {
  if (childPath == nullptr || parentName == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  char *parentPath = nullptr;
  DivuVovError error = DivuVov_GetParentFullPath(childPath, parentName, &parentPath);
  if (DivuVov_IsFailure(error)) {
    return QorDivuVovTranslateDivuVovError(error);
  }
  // A success without a path is treated as a failed allocation, since the copy below needs a real
  // string.
  if (parentPath == nullptr) {
    return QOR_E_OUT_OF_MEMORY;
  }
  // The copy may report a buffer that is too small; the path is freed either way.
  QorError result = QorDivuVovCopyText(parentPath, buffer, bufferSize, requiredSize);
  free(parentPath);
  return result;
}

// Always checks first. With repair false the disk is not changed and a repairable fault gives
// QOR_E_DISK_NEEDSREPAIR; with repair true the result of the repair is returned.
QorError QorDivuVov_Repair(QorDivuVovConnection *connection, const char *path, bool repair) {
  if (path == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  if (!QorDivuVovConnectionUsable(connection)) {
    return QOR_E_DISK_INVALID_CONNECTION;
  }
  if (connection->isRemote != 0) {
    // The check reads the disk's files directly.
    return QOR_E_NOT_SUPPORTED;
  }
  DivuVovCheckInfo *info = nullptr;
  DivuVovError error = DivuVov_Check(path, nullptr, &info);
  if (DivuVov_IsFailure(error)) {
    DivuVov_FreeCheckInfo(info);
    return QorDivuVovTranslateDivuVovError(error);
  }
  QorError result = QOR_OK;
  // Tested before errorsFound, so a disk marked unrepairable is never handed to the repair, even
  // when both flags are set.
  if (info != nullptr && info->unrepairable) {
    result = QOR_E_DISK_CANTREPAIR;
  } else if (info != nullptr && info->errorsFound) {
    result = repair ? QorDivuVovTranslateDivuVovError(DivuVov_Repair(path, nullptr, info))
                    : QOR_E_DISK_NEEDSREPAIR;
  }
  // Freed only now because the repair works from the findings of this very check.
  DivuVov_FreeCheckInfo(info);
  return result;
}

// Passes allow as false, so the machine stays where it is. QorDivuVov_EndAccess passes true to
// lift this again, and the two calls belong together as a pair.
QorError QorDivuVov_PrepareForAccess(const QorDivuVovConnectParams *params, const char *identity) {
  return QorDivuVovAllowDrevan("QorDivuVov_PrepareForAccess", params, identity, false);
}

QorError QorDivuVov_EndAccess(const QorDivuVovConnectParams *params, const char *identity) {
  return QorDivuVovAllowDrevan("QorDivuVov_EndAccess", params, identity, true);
}

// The plugin is looked for before connecting, so without one the call ends without contacting a
// host.
QorError QorDivuVov_Cleanup(const QorDivuVovConnectParams *params, uint32_t *numCleanedUp,
                            uint32_t *numRemaining) {
  if (params == nullptr) {
    return QOR_E_INVALID_ARG;
  }
  const QorDivuVovTransportPlugin *plugin = qorDivuVovState.plugin;
  if (plugin == nullptr) {
    return QOR_E_NOT_SUPPORTED;
  }
  QorDivuVovConnection *connection = nullptr;
  QorError result = QorDivuVov_Connect(params, &connection);
  if (result != QOR_OK) {
    return result;
  }
  uint32_t credType = connection->params.credType;
  // For a local connection or another credential type the plugin is not called. The result is
  // still QOR_OK and the two counters are not written, so callers should set them beforehand.
  if (connection->isRemote != 0 &&
      (credType == QORDIVUVOV_CRED_USERNAME_PASSWORD || credType == QORDIVUVOV_CRED_NONE)) {
    result = plugin->cleanup(&connection->params, numCleanedUp, numRemaining);
  }
  // Comes after the clean-up, which is given a pointer into this connection.
  QorDivuVov_Disconnect(connection);
  return result;
}
