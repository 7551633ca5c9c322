/*
 * NBD over NFC: the remote disk is reached through an NFC session that the authorization service
 * grants (or a direct session to this host); open, read, write, close and the disk database
 * become file-server requests on it.
 */
#include <cstdlib>
#include <cstring>

#include "cnx.h"
#include "log.h"
#include "nbdClient.h"
#include "nbdClientInt.h"
#include "nfcFssrvr.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "panic.h"
#include "ssl.h"

namespace {

// Folds the NFC codes into the few results this client tells apart. A code without its own case
// becomes NBD_ERR_GENERIC, and the sub-code is then lost to the caller, because open, close and
// the transfers copy it out just for NBD_ERR_DIVUVOV.
NBDError NbdNfcErr2NbdErr(NfcErrorCode code) {
  switch (code) {
    case NFC_SUCCESS:
      return NBD_ERR_SUCCESS;
    case NFC_DIVUVOV_ERROR:
      return NBD_ERR_DIVUVOV;
    case NFC_NETWORK_ERROR:
      return NBD_ERR_NETWORK_CONNECT;
    default:
      return NBD_ERR_GENERIC;
  }
}

// The session and the connection go straight into the context, which owns them from then on;
// NbdNfcDisconnect releases them. The context's kind must be set before this call, since it
// decides whether SSL is used. Any failure to establish the session is reported as
// NBD_ERR_NETWORK_CONNECT, with the detail left to errorText.
NBDError ConnectThroughService(NBD_Context *context, const char *host, int port, const char *user,
                               const char *secret, bool ha, char **errorText) {
  SSLVerifyParam verify;
  NbdFillVerifyRecord(host, &verify);
  // Static, so its address stays valid after this function returns; it stays false, so nothing
  // here cancels the attempt.
  static const std::atomic<bool> kNeverTerminate{false};
  bool useSSL = context->kind == NBD_KIND_HA_NFCSSL || context->kind == NBD_KIND_TIRN_NFCSSL;
  bool ok = Nfc_EstablishAuthdCnx(host, port, user, secret, ha, &kNeverTerminate, &verify, useSSL,
                                  &context->session, &context->connection, errorText);
  return ok ? NBD_ERR_SUCCESS : NBD_ERR_NETWORK_CONNECT;
}

// The text is a heap copy that the caller frees; a caller that wants no text passes null.
void SetErrorText(char **errorText, const char *text) {
  if (errorText != nullptr) {
    *errorText = strdup(text);
  }
}

// Splits a transfer into consecutive chunks and stops at the first one that fails. Bytes of
// earlier chunks have then already been moved, and the caller is not told how many. A zero length
// sends no request and succeeds.
NBDError Io(NBD_Context *context, bool write, uint64_t startSector, NbdBuffer buffer,
            DivuVovError *error) {
  uint64_t subCode = 0;
  NBDError result = NBD_ERR_SUCCESS;
  /* One request moves at most 4 GiB less a byte; the disk library never asks that much. */
  size_t done = 0;
  while (done < buffer.length && result == NBD_ERR_SUCCESS) {
    // The 1 GiB cap keeps the length within 32 bits: a transfer of 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(buffer.length - done, 1u << 30));
    result =
        NbdNfcErr2NbdErr(NfcFssrvr_IO(context->session, write, startSector * NBD_SECTOR_SIZE + done,
                                      chunk, buffer.data + done, &subCode));
    // Advances after a failure too, which does no harm because the loop condition tests the result
    // before another chunk is sent.
    done += chunk;
  }
  if (result == NBD_ERR_DIVUVOV && error != nullptr) {
    *error = subCode;
  }
  return result;
}

}  // namespace

// Same road as NbdNfcConnectTirn; the two differ in the ha argument handed to the service
// connection.
NBDError NbdNfcConnectHa(NBD_Context *context, const char *host, int port, const char *user,
                         const char *secret, char **errorText) {
  return ConnectThroughService(context, host, port, user, secret, true, errorText);
}

NBDError NbdNfcConnectTirn(NBD_Context *context, const char *host, int port, const char *user,
                           const char *secret, char **errorText) {
  return ConnectThroughService(context, host, port, user, secret, false, errorText);
}

// Builds the session directly over TCP to localhost, so host, user and secret are ignored and
// context->connection is not set.
NBDError NbdNfcConnectLocal(NBD_Context *context, const char * /* host */, int port,
                            const char * /* user */, const char * /* secret */, char **errorText) {
  NfcServerParams params;
  Nfc_InitServerParams(&params);
  params.transportType = NFC_TRANSPORT_TCP;
  Nfc_SetDefaultGreetings(&params);
  snprintf(params.hostName, sizeof params.hostName, "%s", "localhost");
  params.port = static_cast<uint32_t>(port);
  NfcErrorCode code = Nfc_AllocateSession(&context->session);
  if (code != NFC_SUCCESS) {
    Warning("Failed to allocate session: %d\n", static_cast<int>(code));
    SetErrorText(errorText, "Failed to allocate session");
    return NBD_ERR_NETWORK_CONNECT;
  }
  // When this fails the allocated session stays in the context, where NbdNfcDisconnect finds and
  // frees it.
  code = Nfc_NewClient(&params, context->session);
  if (code != NFC_SUCCESS) {
    Log("Failed to connect: %d\n", static_cast<int>(code));
    SetErrorText(errorText, "Failed to connect");
    return NBD_ERR_NETWORK_CONNECT;
  }
  return NBD_ERR_SUCCESS;
}

// Fills info after the reply has passed the checks, so on an error it is left as the caller had
// it.
NBDError NbdNfcOpen(NBD_Context *context, const char *path, uint32_t openFlags, NbdOpenInfo *info,
                    DivuVovError *error) {
  NfcFssrvrOpenAccess access = {openFlags, 0};
  NfcFssrvrOpenReply reply{};
  uint64_t subCode = 0;
  NBDError result = NbdNfcErr2NbdErr(NfcFssrvrClientOpen(
      context->session, path, NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply, &subCode));
  if (result == NBD_ERR_DIVUVOV && error != nullptr) {
    *error = subCode;
  }
  if (result != NBD_ERR_SUCCESS) {
    return result;
  }
  /* A server that names no sector size cannot be addressed in sectors. */
  if (reply.sectorSize == 0 || reply.sectorSize % NBD_SECTOR_SIZE != 0) {
    Log("NbdNfcOpen: server reports a sector size of %u\n", reply.sectorSize);
    // The server has the disk open at this point, but the caller will see a failed open and has no
    // reason to close it, so it is closed here. Its sub-code is dropped because the result is
    // already decided.
    uint64_t ignored = 0;
    (void)NfcFssrvr_Close(context->session, &ignored);
    return NBD_ERR_GENERIC;
  }
  info->sizeBytes = reply.size;
  info->sectorSize = reply.sectorSize;
  // Counted in the server's sectors, rounded down; the check above rules out a division by zero.
  info->capacity = reply.size / reply.sectorSize;
  info->cylinders = reply.cylinders;
  info->heads = reply.heads;
  info->sectors = reply.sectors;
  return NBD_ERR_SUCCESS;
}

NBDError NbdNfcRead(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                    DivuVovError *error) {
  return Io(context, false, startSector, buffer, error);
}

NBDError NbdNfcWrite(NBD_Context *context, uint64_t startSector, NbdBuffer buffer,
                     DivuVovError *error) {
  return Io(context, true, startSector, buffer, error);
}

// Closes the disk on the server but keeps the session, which NbdNfcDisconnect ends; closing needs
// the session, so it has to come first.
NBDError NbdNfcClose(NBD_Context *context, DivuVovError *error) {
  uint64_t subCode = 0;
  NBDError result = NbdNfcErr2NbdErr(NfcFssrvr_Close(context->session, &subCode));
  if (result == NBD_ERR_DIVUVOV && error != nullptr) {
    *error = subCode;
  }
  return result;
}

// Copes with a context that got only part of the way through connecting, since either pointer may
// be null.
void NbdNfcDisconnect(NBD_Context *context) {
  if (context->session != nullptr) {
    Nfc_FreeSession(context->session);
  }
  if (context->connection != nullptr) {
    Cnx_FreeConnection(context->connection);
  }
  /* Cleared, so that the release of the context does not free them again. */
  context->session = nullptr;
  context->connection = nullptr;
}

// Whatever the NFC failure was, the result is NBD_ERR_DIVUVOV; the sub-code goes to the log and
// not to the caller.
NBDError NbdNfcDDBGet(NBD_Context *context, const char *key, char **value) {
  uint64_t subCode = 0;
  if (NfcFssrvr_DDBGet(context->session, key, value, &subCode) != NFC_SUCCESS) {
    Log("Unable to get DDB value for key %s. DivuVovError : %s (0x%llx) \n", key,
        Nfc_DivuVov_Err2String(subCode), static_cast<unsigned long long>(subCode));
    return NBD_ERR_DIVUVOV;
  }
  return NBD_ERR_SUCCESS;
}

NBDError NbdNfcDDBSet(NBD_Context *context, const char *key, const char *value) {
  uint64_t subCode = 0;
  if (NfcFssrvr_DDBSet(context->session, key, value, &subCode) != NFC_SUCCESS) {
    Log("Unable to set DDB value for key %s to %s. DivuVovError : %s (0x%llx) \n", key, value,
        Nfc_DivuVov_Err2String(subCode), static_cast<unsigned long long>(subCode));
    return NBD_ERR_DIVUVOV;
  }
  return NBD_ERR_SUCCESS;
}

// On success keys is a null-terminated array of separate strings, or null when the disk database
// has no keys, so callers must accept null as an empty list. The array and its strings belong to
// the caller.
NBDError NbdNfcDDBEnum(NBD_Context *context, char ***keys) {
  *keys = nullptr;
  NfcFssrvrKeyList list{};
  if (NfcFssrvr_DDBEnum(context->session, &list) != NFC_SUCCESS) {
    return NBD_ERR_DIVUVOV;
  }
  if (list.count > 0) {
    // One slot more than there are keys; calloc leaves it null, which ends the array. Three keys
    // take four slots.
    auto **copies = static_cast<char **>(calloc(list.count + 1, sizeof(char *)));
    if (copies == nullptr) {
      NfcFssrvr_FreeKeyList(&list);
      return NBD_ERR_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; i < list.count; i++) {
      // Copied, because the list and its strings are released below.
      copies[i] = strdup(list.keys[i]);
      if (copies[i] == nullptr) {
        Panic("MEM_ALLOC %s:%d\n", "lib/nbdclient/nbdNfc", __LINE__);
      }
    }
    *keys = copies;
  }
  NfcFssrvr_FreeKeyList(&list);
  return NBD_ERR_SUCCESS;
}
