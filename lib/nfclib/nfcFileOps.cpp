/*
 * File operations of an NFC session: the client's requests to delete, rename, copy files and
 * create directories on its peer, the extent list of a peer's disk and the ping; the permission
 * check and digest note a server applies to what it receives; and the local counterparts of the
 * operations, used when there is no peer or when a server stores what it received.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "str.h"
#include "util.h"

namespace {

using OwnedText = std::unique_ptr<char, decltype(&free)>;

/* The largest list of extent names a peer may announce. */
constexpr uint32_t kMaxNameList = 16u << 20;

/* One remote file operation: its block type, the name it logs under, how it is refused when not
 * connected, and whether it speaks in the older wording of delete and rename. */
struct RemoteOp {
  // Only the request differs by operation: DoRemoteFileOp expects the same reply type,
  // NFC_FILE_OP_STATUS, for each of them.
  uint32_t type;
  const char *who;
  // Passed on to NfcNotConnected, which records it with NFC_NOT_CONNECTED.
  const char *context;
  // Read by LogStepFailure alone: it changes log wording, not what is sent.
  bool shortMessages;
};

constexpr RemoteOp kDelete = {NFC_FILE_DELETE, "Nfc_DeleteFiles",
                              "Nfc_DeleteFiles called when not connected to server", true};
constexpr RemoteOp kRename = {NFC_FILE_RENAME, "Nfc_RenameFiles",
                              "Nfc_RenameFiles called when not connected to server", true};
constexpr RemoteOp kCopy = {NFC_FILE_COPY, "Nfc_CopyFiles",
                            "Nfc_CopyFiles called when not connected to server", false};
constexpr RemoteOp kCreateDir = {NFC_FILE_CREATEDIR, "Nfc_CreateDirectories",
                                 "Nfc_CreateDirectories called when not connected to server",
                                 false};

// The points where an exchange can break off, in the order they are reached: the request message,
// the name list after it, the answer. A failure to read the failure array behind the status counts
// as Receive too.
enum class RemoteStep { SendBlock, SendList, Receive };

/* The log line of a failed step, in the operation's wording. */
void LogStepFailure(const RemoteOp &op, RemoteStep step) {
  switch (step) {
    case RemoteStep::SendBlock:
      if (op.shortMessages) {
        NfcError("%s: NfcSendMessage msg failed", op.who);
      } else {
        NfcError("%s: send msg failed", op.who);
      }
      break;
    case RemoteStep::SendList:
      // The short wording leaves out op.who here and for Receive, so these two lines read the same
      // for a delete and a rename.
      if (op.shortMessages) {
        NfcError("Sending var hdr failed");
      } else {
        NfcError("%s: Sending var blk failed", op.who);
      }
      break;
    case RemoteStep::Receive:
      if (op.shortMessages) {
        NfcError("Recv response failed");
      } else {
        NfcError("%s: Recv response failed", op.who);
      }
      break;
  }
}

/* Sends the name list of op and reads the status: success, or NFC_FILE_ERROR with the indexes
 * of the entries (entries of them in all) that failed. */
NfcErrorCode DoRemoteFileOp(NfcSession *session, const RemoteOp &op,
                            const std::vector<const char *> &names, size_t entries, uint32_t flags,
                            uint16_t **failures, size_t *failureCount) {
  // Checked before anything is sent, so a refused list costs the peer nothing. One bad name
  // refuses the whole request, and in a pair operation either half of a pair counts.
  for (const char *name : names) {
    // The server takes an empty name for the end of the list.
    if (name == nullptr || name[0] == '\0') {
      return NfcSetError(session, NFC_INVALID_ARGUMENT, op.who, "empty path");
    }
  }
  uint32_t length = 0;
  std::unique_ptr<uint8_t, decltype(&free)> list(
      NfcNameListBuild(names.data(), names.size(), &length), free);
  // The last field counts names, not entries: three renames send 6 here while entries is 3. The
  // cast to 16 bits relies on StartRemoteFileOp having capped the number of paths.
  NfcNameListPayload payload = {length, flags, static_cast<uint16_t>(names.size())};
  NfcMessage message;
  NfcEncodeNameList(&message, op.type, &payload);
  NfcErrorCode code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    LogStepFailure(op, RemoteStep::SendBlock);
    return code;
  }
  // The list follows its message as raw bytes whose number the payload has announced, so the two
  // sends must stay in this order and use the same length.
  code = NfcNet_Send(session, list.get(), length);
  if (code != NFC_SUCCESS) {
    LogStepFailure(op, RemoteStep::SendList);
    return code;
  }
  NfcMessage reply;
  code = NfcGetMessage(session, &reply);
  if (code != NFC_SUCCESS) {
    LogStepFailure(op, RemoteStep::Receive);
    return code;
  }
  uint32_t type = NfcMessageGetType(&reply);
  // An NFC_ERROR reply is not decoded here as it is in Nfc_EnumDiskExtents; like any other
  // unexpected type it ends as NFC_NOT_SUPPORTED.
  if (type != NFC_FILE_OP_STATUS) {
    NfcError("Protocol error, wrong msg type received (got %d expected %d)", static_cast<int>(type),
             static_cast<int>(NFC_FILE_OP_STATUS));
    return NFC_NOT_SUPPORTED;
  }
  NfcFileOpStatusPayload status;
  NfcDecodeFileOpStatus(&reply, &status);
  // Zero length is the whole success answer: no array follows, and *failures keeps the null that
  // StartRemoteFileOp stored.
  if (status.failureLength == 0) {
    return NFC_SUCCESS;
  }
  // Every entry at most once, and the closing mark.
  if (status.failureLength > (entries + 1) * 2) {
    return NfcSetError(session, NFC_NETWORK_ERROR, op.who, "failure array too long");
  }
  std::vector<uint8_t> array(status.failureLength);
  code = NfcNet_Recv(session, array.data(), array.size());
  if (code != NFC_SUCCESS) {
    LogStepFailure(op, RemoteStep::Receive);
    return code;
  }
  std::vector<uint16_t> indexes(entries);
  size_t count = 0;
  if (!NfcFailureArrayParse(array.data(), status.failureLength, indexes.data(), entries, &count)) {
    return NfcSetError(session, NFC_NETWORK_ERROR, op.who, "malformed failure array");
  }
  // The array is handed over to the caller. The mark in the extra slot lets it be walked without
  // failureCount, which is optional: failed entries 1 and 4 give 1, 4, NFC_FAILURE_END and a count
  // of 2.
  uint16_t *out = static_cast<uint16_t *>(Util_SafeCalloc(count + 1, sizeof(uint16_t)));
  memcpy(out, indexes.data(), count * sizeof(uint16_t));
  out[count] = NFC_FAILURE_END;
  *failures = out;
  if (failureCount != nullptr) {
    *failureCount = count;
  }
  // The only return that leaves *failures non-null. A caller can tell entries refused by the peer
  // from a broken exchange by that pointer, whatever the code.
  return NFC_FILE_ERROR;
}

/* The checks every remote file operation starts with; NFC_SUCCESS to go on. */
NfcErrorCode StartRemoteFileOp(NfcSession *session, const RemoteOp &op, size_t paths,
                               uint16_t **failures, size_t *failureCount) {
  // On this return the out parameters are left as they were. Past it both are cleared, so a later
  // refusal shows a null array and a count of 0.
  if (session == nullptr || failures == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  *failures = nullptr;
  if (failureCount != nullptr) {
    *failureCount = 0;
  }
  if (!session->connected) {
    return NfcNotConnected(session, op.who, op.context);
  }
  // The path count travels in 16 bits: more would reach the peer as a different request.
  if (paths > NFC_MAX_FILE_PATHS) {
    NfcError("%s: too many files (%zu)\n", op.who, paths);
    return NfcSetError(session, NFC_TOOMANY_FILES, op.who, "too many files");
  }
  return NFC_SUCCESS;
}

// Flattens the pairs into one list, source before destination: (a, b), (c, d) is sent as a, b, c,
// d. The pair count goes along as the number of entries, so failure indexes refer to pairs: index
// 1 means c to d.
NfcErrorCode DoRemotePairOp(NfcSession *session, const RemoteOp &op, const NfcFilePair *pairs,
                            size_t pairCount, uint32_t flags, uint16_t **failures,
                            size_t *failureCount) {
  // A null array is accepted for zero pairs; the request then still goes out, with an empty list.
  if (pairs == nullptr && pairCount > 0) {
    return NFC_INVALID_ARGUMENT;
  }
  // Doubling a huge count could wrap round to a small one. A count above NFC_MAX_FILE_PAIRS is
  // therefore replaced by a number just over the path limit, which StartRemoteFileOp refuses as
  // too many files.
  size_t paths = pairCount > NFC_MAX_FILE_PAIRS ? NFC_MAX_FILE_PATHS + 1 : 2 * pairCount;
  NfcErrorCode code = StartRemoteFileOp(session, op, paths, failures, failureCount);
  if (code != NFC_SUCCESS) {
    return code;
  }
  std::vector<const char *> names;
  names.reserve(paths);
  for (size_t i = 0; i < pairCount; i++) {
    names.push_back(pairs[i].source);
    names.push_back(pairs[i].dest);
  }
  return DoRemoteFileOp(session, op, names, pairCount, flags, failures, failureCount);
}

/* Whether an operation of access acts on what the last name of its path points to. */
bool FollowsLastName(uint32_t access) {
  // Delete and rename act on the directory entry, so a symbolic link at the end of the path is
  // itself the object; other access goes through it to the target. One of the two bits is enough
  // to make the answer false, even when other bits are set.
  return (access & (NFC_ACCESS_DELETE | NFC_ACCESS_RENAME)) == 0;
}

/* The parent directory of path ("." for a bare name). */
std::string ParentOf(const char *path) {
  // Works on the text alone and never looks at the disk: "/a/b/" gives "/a", "/a" gives "/" and
  // "a" gives ".".
  std::string text = path;
  // The size test keeps "/" from being stripped to nothing, so the parent of the root is the root.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  size_t slash = text.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // With the only slash at index 0, substr would return an empty string instead of the root.
  return slash == 0 ? "/" : text.substr(0, slash);
}

}  // namespace

// The common refusal of calls that need a peer. It returns what NfcSetError gives, so a caller can
// return it directly.
NfcErrorCode NfcNotConnected(NfcSession *session, const char *who, const char *context) {
  NfcError("%s: Not connected to a server\n", who);
  return NfcSetError(session, NFC_NOT_CONNECTED, context, "Not connected");
}

// Reads the text that trails an error message, whose length the already decoded payload holds. On
// each return text is a terminated string, empty if nothing could be read.
NfcErrorCode NfcReadErrorText(NfcSession *session, const NfcErrorPayload &error,
                              char (&text)[NFC_ERROR_TEXT_MAX]) {
  text[0] = '\0';
  // Refused before receiving, because a longer text would run past the buffer. The announced bytes
  // are then not read from the connection.
  if (error.textLength > NFC_ERROR_TEXT_MAX) {
    return NFC_INVALID_ARGUMENT;
  }
  if (error.textLength > 0) {
    NfcErrorCode code = NfcNet_Recv(session, text, error.textLength);
    if (code != NFC_SUCCESS) {
      text[0] = '\0';
      return code;
    }
    // The last byte is overwritten whatever the peer put there: five bytes "abcde" without a
    // terminator become "abcd".
    text[error.textLength - 1] = '\0';
  }
  return NFC_SUCCESS;
}

/*
 * Remote operations.
 */

NfcErrorCode Nfc_DeleteFiles(NfcSession *session, const char *const *paths, uint16_t **failures,
                             size_t *failureCount) {
  // The list ends at its null pointer, and a null paths counts as an empty list. An empty string
  // does not end it here; DoRemoteFileOp refuses that as an empty path.
  size_t count = 0;
  while (paths != nullptr && paths[count] != nullptr) {
    count++;
  }
  NfcErrorCode code = StartRemoteFileOp(session, kDelete, count, failures, failureCount);
  if (code != NFC_SUCCESS) {
    return code;
  }
  std::vector<const char *> names(paths, paths + count);
  return DoRemoteFileOp(session, kDelete, names, count, 0, failures, failureCount);
}

NfcErrorCode Nfc_RenameFiles(NfcSession *session, const NfcFilePair *pairs, size_t pairCount,
                             uint16_t **failures, size_t *failureCount) {
  return DoRemotePairOp(session, kRename, pairs, pairCount, 0, failures, failureCount);
}

NfcErrorCode Nfc_CopyFiles(NfcSession *session, const NfcFilePair *pairs, size_t pairCount,
                           bool overwrite, uint16_t **failures, size_t *failureCount) {
  // The overwrite choice travels as the value 1 in the flags word of the list payload.
  // Nfc_CreateDirectories uses 2 in the same word for createParents, while delete and rename send
  // 0.
  return DoRemotePairOp(session, kCopy, pairs, pairCount, overwrite ? 1 : 0, failures,
                        failureCount);
}

// Takes an explicit count, so a null element is no end mark as in Nfc_DeleteFiles: it makes
// DoRemoteFileOp refuse the request.
NfcErrorCode Nfc_CreateDirectories(NfcSession *session, const char *const *paths, size_t count,
                                   bool createParents, uint16_t **failures, size_t *failureCount) {
  if (paths == nullptr && count > 0) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcErrorCode code = StartRemoteFileOp(session, kCreateDir, count, failures, failureCount);
  if (code != NFC_SUCCESS) {
    return code;
  }
  std::vector<const char *> names(paths, paths + count);
  return DoRemoteFileOp(session, kCreateDir, names, count, createParents ? 2 : 0, failures,
                        failureCount);
}

// Sends one message with the path behind it and expects either a name list or an error message. On
// success list owns copies of the names until Nfc_FreeDiskExtentList; on failures past the
// argument check it stays empty and may still be passed there.
NfcErrorCode Nfc_EnumDiskExtents(NfcSession *session, const char *diskPath, NfcDiskExtentList *list,
                                 DivuVovError *diskError) {
  const char *who = "Nfc_EnumDiskExtents";
  if (session == nullptr || diskPath == nullptr || list == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  list->count = 0;
  list->names = nullptr;
  if (diskError != nullptr) {
    *diskError = 0;
  }
  if (!session->connected) {
    NfcError("Nfc_EnumDiskExtents: Not connected to a server\n");
    return NfcSetError(session, NFC_NOT_CONNECTED,
                       "Nfc_EnumDiskExtents calledwhen not connected to server", "Not connected");
  }
  // The terminator is sent as part of the path, so "a.b" travels as 4 bytes. The request borrows
  // the name list payload but leaves its flags and count at 0.
  size_t pathLength = strlen(diskPath) + 1;
  NfcNameListPayload request = {static_cast<uint32_t>(pathLength), 0, 0};
  NfcMessage message;
  NfcEncodeNameList(&message, NFC_ENUM_DISKEXTS, &request);
  NfcErrorCode code = NfcSendMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("Nfc_EnumDiskExtents: failed to send NFC_ENUM_DISKEXTS msg\n");
    return code;
  }
  code = NfcNet_Send(session, diskPath, pathLength);
  if (code != NFC_SUCCESS) {
    NfcError("Nfc_EnumDiskExtents: failed to send disk path\n");
    return code;
  }
  NfcMessage reply;
  code = NfcGetMessage(session, &reply);
  // NFC_HANDSHAKE is a filler for the case that no message came: it gives the log line further
  // down something to print, while code decides the outcome.
  uint32_t type = code == NFC_SUCCESS ? NfcMessageGetType(&reply) : NFC_HANDSHAKE;
  if (code == NFC_SUCCESS && type == NFC_ERROR) {
    NfcErrorPayload error;
    NfcDecodeError(&reply, &error);
    char text[NFC_ERROR_TEXT_MAX];
    code = NfcReadErrorText(session, error, text);
    // If the text cannot be read, the receive failure is returned and the family and code sent by
    // the peer are dropped.
    if (code != NFC_SUCCESS) {
      return NfcSetError(session, code, who, "unreadable error reply");
    }
    // The family tells whose numbering error.code belongs to. Only the NFC family may be cast to
    // NfcErrorCode; a disk code goes out untouched through diskError, with NFC_DIVUVOV_ERROR as
    // the result.
    switch (error.family) {
      case NFC_ERROR_FAMILY_DISK:
        if (diskError != nullptr) {
          *diskError = error.code;
        }
        return NfcSetError(session, NFC_DIVUVOV_ERROR, text, who);
      case NFC_ERROR_FAMILY_NFC:
        // An error reply is never a success, whatever code it carries.
        code = error.code == NFC_SUCCESS || error.code == NFC_ASYNC
                   ? NFC_SESSION_ERROR
                   : static_cast<NfcErrorCode>(error.code);
        return NfcSetError(session, code, text, who);
      case NFC_ERROR_FAMILY_FILEIO:
        // The peer's file I/O failed: the disk itself could not be read.
        return NfcSetError(session, NFC_FILE_ERROR, text, who);
      default:
        return NfcSetError(session, NFC_NETWORK_ERROR, text, who);
    }
  }
  // A failed receive and a reply of the wrong type both come out as NFC_NETWORK_ERROR; the code of
  // the failed receive is not passed on.
  if (code != NFC_SUCCESS || type != NFC_FILENAME_LIST) {
    NfcError("Nfc_GetFile: failed to receive NFC_FILENAME_LIST msg for %s: hdr type: %d", diskPath,
             static_cast<int>(type));
    return NFC_NETWORK_ERROR;
  }
  NfcNameListPayload names;
  NfcDecodeNameList(&reply, &names);
  // The peer's number is bounded, at 16 MiB, before it sizes the buffer. Zero is refused because
  // data.back() below needs at least one byte.
  if (names.listLength == 0 || names.listLength > kMaxNameList) {
    NfcError("Nfc_EnumDiskExtents: failed to recv NFC_FILENAME_LIST\n");
    return NfcSetError(session, NFC_NETWORK_ERROR, who, "bad name list length");
  }
  std::vector<char> data(names.listLength);
  code = NfcNet_Recv(session, data.data(), data.size());
  // The final zero byte is what keeps each strlen in the loop below inside the buffer.
  if (code != NFC_SUCCESS || data.back() != '\0') {
    NfcError("Nfc_EnumDiskExtents: failed to recv NFC_FILENAME_LIST\n");
    return code != NFC_SUCCESS ? code
                               : NfcSetError(session, NFC_NETWORK_ERROR, who, "bad name list");
  }
  std::vector<char *> found;
  size_t at = 0;
  // Ends at the announced count, the end of the data or an empty name, whichever comes first. For
  // the bytes a, NUL, b, c, NUL, NUL and a count of 5, at moves from 0 to 2 to 5, where the empty
  // name stops the loop with two names found.
  for (uint32_t i = 0; i < names.count && at < data.size(); i++) {
    size_t length = strlen(data.data() + at);
    if (length == 0) {
      break;
    }
    found.push_back(Util_SafeStrdup(data.data() + at));
    at += length + 1;
  }
  // The number of names found, which can be lower than the count the peer announced.
  list->count = static_cast<uint32_t>(found.size());
  // The extra zeroed slot closes the array with a null pointer and keeps the allocation non-empty
  // when there are no names.
  list->names = static_cast<char **>(Util_SafeCalloc(found.size() + 1, sizeof(char *)));
  memcpy(list->names, found.data(), found.size() * sizeof(char *));
  return NFC_SUCCESS;
}

// Frees the names and their array but not the structure, which stays the caller's. The reset at
// the end makes a second call on the same list harmless.
void Nfc_FreeDiskExtentList(NfcDiskExtentList *list) {
  if (list == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < list->count; i++) {
    free(list->names[i]);
  }
  free(list->names);
  list->count = 0;
  list->names = nullptr;
}

// Sends the ping and returns without reading any answer. The session must not be null here: it is
// used without the check that the file operations make.
NfcErrorCode Nfc_SendPingMsg(NfcSession *session) {
  if (!session->connected) {
    return NfcNotConnected(session, __func__,
                           "Nfc_SendPingMsg called when not connected to server");
  }
  NfcMessage message;
  NfcInitMessage(&message, NFC_PING);
  return NfcSendMessage(session, &message);
}

/*
 * What a server applies to what a peer asks of it.
 */

bool NfcCheckPermission(NfcSession *session, const char *path, uint32_t access) {
  // The last argument makes the judgement fall on the same object the operation will touch: the
  // link itself for a delete or rename, its target otherwise.
  return NfcServerAllows(session, path, access, FollowsLastName(access));
}

// The list is allowed or refused as a whole, at the first refused name. A null or empty name ends
// it just as on the wire, and names behind it are not checked, so whoever acts on the list must
// stop at the same mark.
bool NfcCheckPermissions(NfcSession *session, const char *const *names, size_t count,
                         uint32_t access) {
  for (size_t i = 0; i < count && names[i] != nullptr && names[i][0] != '\0'; i++) {
    if (!NfcCheckPermission(session, names[i], access)) {
      NfcError("permission check failed for file %s, access = %d", names[i],
               static_cast<int>(access));
      return false;
    }
  }
  return true;
}

// Notes which digest belongs to which disk and leaves the attaching to NfcSessionAttachDigest. A
// destination "/d/a" gets the digest path "/d/a.digest". An earlier note is replaced, whether it
// was carried out or not.
void NfcInitAttachDigestSession(NfcSession *session, const char *destPath, char **digestPath) {
  // The old strings go before destPath is copied, so destPath must not point into the session's
  // own diskPath or digestPath. The caller gets a separate copy of the digest path, which the next
  // call does not free.
  free(session->diskPath);
  free(session->digestPath);
  session->diskPath = Util_SafeStrdup(destPath);
  session->digestPath = Str_SafeAsprintf(nullptr, "%s.digest", destPath);
  session->digestAttachPending = true;
  NfcDebug("%s: Init NfcSession attachDigest for disk file (%s).\n", __func__, destPath);
  *digestPath = Util_SafeStrdup(session->digestPath);
}

// Carries out the note left by NfcInitAttachDigestSession. With nothing pending it reports
// success, so it can be called whether or not a digest was involved.
bool NfcSessionAttachDigest(NfcSession *session) {
  const char *who = "NfcSessionAttachDigest";
  if (!session->digestAttachPending) {
    return true;
  }
  // Cleared before the attempt, so a failed attach is not tried again by a later call. The two
  // paths stay in the session until the next note replaces them.
  session->digestAttachPending = false;
  NfcDebug("%s: Attaching digest file (%s) to disk file (%s)\n", who, session->digestPath,
           session->diskPath);
  if (!DivuVov_IsSuccess(NfcFile_DigestDiskAttach(session->diskPath, session->digestPath))) {
    NfcError("%s: Failed to attach digest file (%s) to disk file (%s).\n", who, session->digestPath,
             session->diskPath);
    return false;
  }
  return true;
}

/*
 * Local counterparts.
 */

NfcErrorCode Nfc_LocalCopy(NfcSession *session, const char *source, const char *dest, uint32_t kind,
                           uint32_t flags, const NfcFileCallbacks *callbacks) {
  if (source == nullptr || dest == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, __func__, "Invalid argument");
  }
  // The caller's own copy: the reservation is undone as the caller names it.
  NfcErrorCode code = NfcUndoReservation(session, dest, flags);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to removed reserved file\n", __func__);
    return code;
  }
  return NfcFile_LocalCopy(session, source, 0, dest, kind, flags, callbacks);
}

// Takes the creation flags from the source, so the caller chooses only kind and overwrite. If they
// cannot be determined, dest and its reservation are left alone.
NfcErrorCode Nfc_LocalCopyFile(NfcSession *session, const char *source, const char *dest,
                               uint32_t kind, bool overwrite, const NfcFileCallbacks *callbacks) {
  uint32_t flags = 0;
  NfcErrorCode code = NfcFile_GetMatchingCreationFlags(source, kind, &flags);
  if (code != NFC_SUCCESS) {
    return NfcSetError(session, code, "Failed to get the creation flags of the source", source);
  }
  return Nfc_LocalCopy(session, source, dest, kind,
                       flags | (overwrite ? NFC_FILE_CREATE_OVERWRITE : 0), callbacks);
}

NfcErrorCode Nfc_CloneFile(NfcSession *session, const char *source, const char *dest,
                           const NfcFileCloneRequest *request, const NfcFileCallbacks *callbacks) {
  if (source == nullptr || dest == nullptr || request == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, __func__, "Invalid argument");
  }
  // The caller's own clone: the reservation is undone as the caller names it.
  NfcErrorCode code = NfcUndoReservation(session, dest, request->flags);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to removed reserved file\n", __func__);
    return code;
  }
  // Without clone support the request becomes an ordinary copy that uses only its type and flags:
  // request->parent has no effect on this path.
  if (!Nfc_DivuVov_HasClone()) {
    return NfcFile_LocalCopy(session, source, 0, dest, request->type, request->flags, callbacks);
  }
  // NfcFile_Clone takes the callbacks one by one, so a null callbacks is replaced by an empty set
  // instead of being dereferenced.
  NfcFileCallbacks none = {};
  const NfcFileCallbacks &use = callbacks != nullptr ? *callbacks : none;
  return NfcFile_Clone(session, source, 0, dest, request, use.accept, use.acceptData, use.progress,
                       use.progressData);
}

// Builds the clone request from single arguments and leaves the work to Nfc_CloneFile. A parent
// counts for the two delta kinds only; for others request.parent stays null from the zeroing
// below.
NfcErrorCode Nfc_LocalCloneFile(NfcSession *session, const char *source, const char *dest,
                                uint32_t kind, const char *parent, uint32_t flags, bool overwrite,
                                const NfcFileCallbacks *callbacks) {
  if (source == nullptr || dest == nullptr) {
    return NfcSetError(session, NFC_INVALID_ARGUMENT, __func__, "Invalid argument");
  }
  NfcFileCloneRequest request = {};
  request.type = kind;
  bool delta = kind == NFC_FILE_DELTA_DISK || kind == NFC_FILE_DELTA_DISK_DIGEST;
  if (delta) {
    request.parent = parent;
  }
  // Flags of 0 mean "as the source"; any other value is taken as given. Overwrite is added only
  // afterwards, since adding it first would make the flags non-zero and skip the lookup.
  if (flags == 0) {
    NfcErrorCode code = NfcFile_GetMatchingCreationFlags(source, kind, &flags);
    if (code != NFC_SUCCESS) {
      return NfcSetError(session, code, "Failed to get the creation flags of the source", source);
    }
  }
  request.flags = flags | (overwrite ? NFC_FILE_CREATE_OVERWRITE : 0);
  NfcErrorCode code = Nfc_CloneFile(session, source, dest, &request, callbacks);
  // Runs only after a successful clone and for NFC_FILE_DELTA_DISK, not for its digest kind. The
  // parent is marked as not deletable because the delta disk depends on it. If the marking fails,
  // its code is returned although the clone already exists at dest.
  if (code == NFC_SUCCESS && kind == NFC_FILE_DELTA_DISK &&
      (request.flags & NFC_DISK_CREATE_KEEP_PARENT) != 0 && parent != nullptr &&
      parent[0] != '\0') {
    code = NfcFile_SetDeletableFlag(parent, false);
    if (code != NFC_SUCCESS) {
      NfcSetError(session, code, "Failed to keep the parent disk from deletion", parent);
    }
  }
  return code;
}

NfcErrorCode Nfc_LocalRenameFile(NfcSession *session, const char *source, const char *dest,
                                 uint32_t kind, uint32_t flags, const NfcFileCallbacks *callbacks) {
  // The lowest bit of flags is translated into NFC_FILE_CREATE_OVERWRITE and stays set itself, so
  // Nfc_LocalRename receives both.
  if ((flags & 1) != 0) {
    flags |= NFC_FILE_CREATE_OVERWRITE;
  }
  NfcErrorCode code = Nfc_LocalRename(session, source, dest, kind, flags, callbacks);
  // Only adds the source path to the recorded error; the code goes back unchanged. A null source
  // cannot serve as that text and is left out.
  if (code != NFC_SUCCESS && source != nullptr) {
    NfcSetError(session, code, source, "rename failed");
  }
  return code;
}

NfcErrorCode Nfc_CreateLocalDirectory(const char *path, bool parents) {
  if (path == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  OwnedText local(NfcFileLocalizePath(path), free);
  struct stat st;
  // With lstat a symbolic link counts as an existing path even when its target is gone. A
  // directory that is already there gives NFC_PATH_EXISTS too, with or without parents.
  if (lstat(local.get(), &st) == 0) {
    return NFC_PATH_EXISTS;
  }
  if (NfcFile_MakeDirectory(path, parents)) {
    return NFC_SUCCESS;
  }
  // When missing parents were to be created as well, their absence is no mistake in the request,
  // so the failure stays a plain file error.
  if (parents) {
    return NFC_FILE_ERROR;
  }
  // A parent that is missing or no directory is the caller's mistake.
  return File_IsDirectory(ParentOf(local.get()).c_str()) ? NFC_FILE_ERROR : NFC_INVALID_ARGUMENT;
}

// What lies at path decides which argument counts: recursive matters only for a directory, kind
// only for anything else. Without recursive, a directory that is not empty yields NFC_FILE_ERROR.
NfcErrorCode Nfc_DeleteLocal(const char *path, uint32_t kind, bool recursive) {
  if (path == nullptr) {
    return NFC_INVALID_ARGUMENT;
  }
  OwnedText local(NfcFileLocalizePath(path), free);
  struct stat st;
  // With lstat a link to a directory is not taken for that directory, so a recursive delete of the
  // link does not descend into its target.
  if (lstat(local.get(), &st) != 0) {
    return NFC_FILE_MISSING;
  }
  if (S_ISDIR(st.st_mode)) {
    bool done =
        recursive ? File_DeleteDirectoryTree(local.get()) : File_DeleteEmptyDirectory(local.get());
    return done ? NFC_SUCCESS : NFC_FILE_ERROR;
  }
  return NfcFile_DeleteByType(path, kind) ? NFC_SUCCESS : NFC_FILE_ERROR;
}

// The result is that of deleting path alone: once it is gone, a parent that cannot be removed is
// at most logged. If path is itself a directory, it has to be empty.
NfcErrorCode Nfc_DeleteLocalFileAndDir(const char *path, uint32_t kind) {
  NfcErrorCode code = Nfc_DeleteLocal(path, kind, false);
  if (code != NFC_SUCCESS) {
    return code;
  }
  OwnedText local(NfcFileLocalizePath(path), free);
  // rmdir removes only an empty directory: one that still holds anything stays.
  if (rmdir(ParentOf(local.get()).c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST) {
    NfcDebug("%s: directory of %s not removed: %s\n", __func__, local.get(), strerror(errno));
  }
  return NFC_SUCCESS;
}
