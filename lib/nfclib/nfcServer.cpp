/*
 * The server end of an NFC session: the loop that waits on the socket, the dispatcher of the
 * streaming requests (put, get, files information, file operations, extent lists, rate control)
 * and the hand-over of block-access messages to the file server.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cnx.h"
#include "fileIO.h"
#include "log.h"
#include "nfcFile.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"
#include "ssl.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

/* What NfcPutGet_CleanupConnection does, for a caller that marks its thread itself. */
void CleanupPutGet(NfcSession *session);

constexpr uint64_t kProgressIntervalUs = 10000000;
constexpr uint32_t kSelectTimeoutMs = 50;
/* The longest path a request may carry, its NUL included, and the longest parent path. */
constexpr uint32_t kMaxPath = 4096;
constexpr uint32_t kMaxParentPath = 2047;
constexpr uint32_t kMaxInfoPath = 2048;
/* The largest name list a file operation may send. */
constexpr uint32_t kMaxNameList = 16u << 20;
/* The most bytes of an over-long error text the server reads past to stay in step. */
constexpr uint32_t kMaxDrainedText = 64u << 10;

/* Receives length bytes of a string that the block announced; false when it does not fit or
 * does not arrive. The string ends at its first NUL. */
bool ReceiveString(NfcSession *session, uint32_t length, uint32_t most, std::string *text,
                   NfcErrorCode *code) {
  if (length == 0 || length > most) {
    *code = NFC_INVALID_ARGUMENT;
    return false;
  }
  std::vector<char> buffer(length);
  *code = NfcNet_Recv(session, buffer.data(), length);
  if (*code != NFC_SUCCESS) {
    return false;
  }
  buffer[length - 1] = '\0';
  *text = buffer.data();
  return true;
}

/* Reads and drops length bytes that follow a block the server will not act on. */
NfcErrorCode Drain(NfcSession *session, uint64_t length) {
  std::vector<uint8_t> buffer(64 << 10);
  while (length > 0) {
    size_t piece = length < buffer.size() ? static_cast<size_t>(length) : buffer.size();
    NfcErrorCode code = NfcNet_Recv(session, buffer.data(), piece);
    if (code != NFC_SUCCESS) {
      return code;
    }
    length -= piece;
  }
  return NFC_SUCCESS;
}

NfcErrorCode ErrorReply(NfcSession *session, NfcErrorCode code) {
  NfcDebug("%s: sending error message %s to client\n", "NfcServerProcessClientMsg",
           Nfc_ErrCodeName(code));
  return NfcSendGeneratedErrorMessage(session, NFC_ERROR_FAMILY_NFC, code,
                                      Nfc_GetLastErrorString(session));
}

/*
 * Put: a file arrives.
 */

NfcErrorCode NfcStartFileReceive(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcStartFileReceive";
  NfcPutFilePayload put;
  NfcDecodePutFile(message, &put);
  if (!NfcCheckIfLegalTransition(session->state, NFC_STREAM_RECV_READY)) {
    return NfcSetError(session, NFC_INVALID_REQUEST, "NfcProcessPutFileMsg", "Illegal state");
  }
  std::string dest;
  NfcErrorCode code;
  if (!ReceiveString(session, put.destPathLength, kMaxPath, &dest, &code)) {
    NfcError("%s: recv dst path failed\n", who);
    return NfcSetError(session, code, who, "recv dst path failed");
  }
  // Every folder the judgements below reach (the destination's, the parent's, an old disk's
  // files' wherever they lie) is held from then on: the open, the create and the swap-in of a
  // put over act there.
  NfcHeldFolders folders;
  std::string parent;
  NfcResolvedName heldParent;
  if ((put.kind == NFC_FILE_DELTA_DISK || put.kind == NFC_FILE_DELTA_DISK_DIGEST) &&
      put.parentPathLength > 0) {
    if (put.parentPathLength > kMaxParentPath) {
      NfcError("%s: parent path length (%d) exceeds limits.\n", who,
               static_cast<int>(put.parentPathLength));
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "parent path too long");
    }
    if (!ReceiveString(session, put.parentPathLength, kMaxParentPath, &parent, &code)) {
      NfcError("%s: recv dst parent path failed\n", who);
      return NfcSetError(session, code, who, "recv dst parent path failed");
    }
    // A child marks its parent in use: the parent disk, every file of it, is written.
    std::string judgedParent;
    if (!NfcServerJudge(session, parent.c_str(), NFC_ACCESS_WRITE, true, &judgedParent,
                        &heldParent) ||
        !NfcServerAllowsDisk(session, judgedParent.c_str(), NFC_ACCESS_WRITE, NFC_ACCESS_READ)) {
      NfcError("%s: permission check failed for file %s, access = %d", who, parent.c_str(),
               static_cast<int>(NFC_ACCESS_WRITE));
      return NfcSetError(session, NFC_NO_PERMISSION, who, "permission check failed");
    }
    parent = judgedParent;
    if (put.kind == NFC_FILE_DELTA_DISK_DIGEST) {
      NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
      char *digest = nullptr;
      if (!NfcFile_IsDigestEnabled(session, parent.c_str(), &digest, NFC_FILE_DELTA_DISK)) {
        NfcError("%s: Digest file of the parent disk is not available.\n", who);
        free(digest);
        return NfcSetError(session, NFC_NOT_SUPPORTED, who, "no parent digest");
      }
      NfcDebug("%s: The digest parent path is %s\n", who, digest);
      parent = digest;
      free(digest);
      if (!NfcServerJudgeLocal(session, parent, NFC_ACCESS_WRITE, true, &judgedParent,
                               &heldParent) ||
          !NfcServerAllowsDisk(session, judgedParent.c_str(), NFC_ACCESS_WRITE, NFC_ACCESS_READ)) {
        return NfcSetError(session, NFC_NO_PERMISSION, who, "permission check failed");
      }
      parent = judgedParent;
    }
  }
  std::string device;
  if (put.kind == NFC_FILE_DISK_RDM) {
    if (!ReceiveString(session, put.devicePathLength, kMaxPath, &device, &code)) {
      NfcError("%s: recv dst RDM devicePath failed. err: %d\n", who, static_cast<int>(code));
      return NfcSetError(session, code, who, "recv device path failed");
    }
  }
  uint32_t grainSize = 0;
  if ((put.flags & NFC_FLAG_GRAIN_SIZE) != 0) {
    char text[NFC_GRAIN_SIZE_TEXT];
    code = NfcNet_Recv(session, text, sizeof text);
    if (code != NFC_SUCCESS) {
      return code;
    }
    if (!NfcGrainTextParse(text, &grainSize)) {
      NfcError("%s: invalid grainSize\n", who);
      return NfcSetError(session, NFC_INVALID_ARGUMENT, who, "invalid grainSize");
    }
    NfcDebug("%s: Recvd seSparse grainSize %d\n", who, static_cast<int>(grainSize));
  }
  // A disk's digest is stored beside it and attached to it once complete.
  uint32_t kind = put.kind;
  std::string target = dest;
  if (kind == NFC_FILE_DISK_DIGEST || kind == NFC_FILE_DELTA_DISK_DIGEST) {
    kind = kind == NFC_FILE_DISK_DIGEST ? NFC_FILE_DISK : NFC_FILE_DELTA_DISK;
    char *digest = nullptr;
    NfcInitAttachDigestSession(session, dest.c_str(), &digest);
    target = digest;
    free(digest);
  }
  // A digest is attached to its disk, whose descriptor is rewritten.
  std::string judgedDisk;
  if (target != dest &&
      (!NfcServerJudge(session, dest.c_str(), NFC_ACCESS_WRITE, true, &judgedDisk) ||
       !NfcServerAllowsDisk(session, judgedDisk.c_str(), NFC_ACCESS_WRITE, NFC_ACCESS_READ))) {
    NfcError("%s: permission check failed for file %s, access = %d", who, dest.c_str(),
             static_cast<int>(NFC_ACCESS_WRITE));
    return NfcSetError(session, NFC_NO_PERMISSION, who, "permission check failed");
  }
  // A disk already there is replaced: every file of it is judged too.
  std::string judged;
  NfcResolvedName held;
  if (!NfcServerJudge(session, target.c_str(), NFC_ACCESS_WRITE, true, &judged, &held) ||
      (NfcFileTypeIsDisk(kind) &&
       !NfcServerAllowsDisk(session, judged.c_str(), NFC_ACCESS_WRITE, NFC_ACCESS_READ))) {
    NfcError("%s: permission check failed for file %s, access = %d", who, target.c_str(),
             static_cast<int>(NFC_ACCESS_WRITE));
    return NfcSetError(session, NFC_NO_PERMISSION, who, "permission check failed");
  }
  NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
  if (!folders.Hold(held) || !folders.Hold(heldParent)) {
    return NfcSetError(session, NFC_FILE_ERROR, who, "the destination's folder cannot be held");
  }
  code = NfcUndoNameReservation(session, target.c_str(), put.flags, kind);
  if (code != NFC_SUCCESS) {
    NfcError("NfcStartFileRecv: failed to removed reserved file\n");
    return code;
  }
  code = NfcFileCreateHandle(session, kind, put.fileSize, put.diskUsage, put.flags, false,
                             parent.empty() ? nullptr : parent.c_str());
  if (code != NFC_SUCCESS) {
    NfcError("NfcStartFileRecv: failed to initialize file session\n");
    return code;
  }
  NfcFileHandle *file = session->currentFile;
  file->options.grainSize = grainSize;
  file->options.diskFlag = put.deviceFlag != 0;
  if (nfcServerBeforeOpenHook != nullptr) {
    nfcServerBeforeOpenHook(judged.c_str());
  }
  code = NfcFileOpenLocal(session, judged.c_str(), 0, kind, file);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to open file\n", who);
    return code;
  }
  NfcForceState(&session->state, NFC_STREAM_RECV_READY);
  return NFC_SUCCESS;
}

NfcErrorCode NfcContinueReceive(NfcSession *session) {
  const char *who = "NfcServerProcessClientMsg";
  if (!NfcChangeState(&session->state, NFC_STREAM_RECEIVING) || session->currentFile == nullptr) {
    return NfcSetError(session, NFC_INVALID_REQUEST, who, "File data without a put");
  }
  // The disk work a put does as it completes (naming, digest attachment) stays judged.
  NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
  bool finished = false;
  NfcErrorCode code = NfcFile_ContinueReceive(session, nullptr, nullptr, &finished);
  if (!finished) {
    return code;
  }
  NfcFileHandle *file = session->currentFile;
  // A put ends well only with its closing block: any other end is a failure, never PUTFILE_DONE.
  if (code == NFC_SUCCESS && !file->options.complete) {
    code = NfcSetError(session, NFC_FILE_ERROR, who, "The file did not arrive whole");
  }
  if (code == NFC_SUCCESS) {
    code = NfcFileCloseBackend(file);
  }
  if (code == NFC_SUCCESS) {
    // A digest that cannot be attached leaves the disk usable: only logged.
    NfcSessionAttachDigest(session);
  }
  session->digestAttachPending = false;
  if (code == NFC_SUCCESS) {
    NfcDebug("%s: Sending PUTFILE_DONE message", who);
    NfcMessage done;
    NfcInitMessage(&done, PUTFILE_DONE);
    code = NfcSendMessage(session, &done);
  }
  // A file that did not arrive whole is dropped (its temporary name goes, an older file stays);
  // one that did is only forgotten.
  if (code == NFC_SUCCESS) {
    NfcForceState(&session->state, NFC_IDLE);
  }
  NfcPutGet_CleanupConnection(session);
  NfcForceState(&session->state, NFC_IDLE);
  return code;
}

/*
 * Get: a file leaves.
 */

NfcErrorCode NfcStartFileSend(NfcSession *session, const NfcMessage *message,
                              NfcProgressFunc progress, void *data, bool *pathRead) {
  *pathRead = false;
  const char *who = "NfcStartFileSend";
  NfcGetFilePayload get;
  NfcDecodeGetFile(message, &get);
  if (!NfcCheckIfLegalTransition(session->state, NFC_STREAM_SEND_READY)) {
    return NfcSetError(session, NFC_INVALID_REQUEST, "NfcProcessGetFileMsg", "Illegal state");
  }
  std::string source;
  NfcErrorCode code;
  if (!ReceiveString(session, get.sourcePathLength, kMaxPath, &source, &code)) {
    NfcError("%s: recv failed\n", who);
    return NfcSetError(session, code, who, "recv failed");
  }
  *pathRead = true;
  // The folders the judgement reaches (the file's, a disk's files' wherever they lie) are held
  // from then on: the open acts there, never on the judged text resolved again.
  NfcHeldFolders folders;
  std::string judged;
  if (!NfcServerJudge(session, source.c_str(), NFC_ACCESS_READ, true, &judged) ||
      (NfcFileTypeIsDisk(get.kind) &&
       !NfcServerAllowsDisk(session, judged.c_str(), NFC_ACCESS_READ, NFC_ACCESS_READ))) {
    NfcError("%s: permission check failed for file %s, access = %d", who, source.c_str(),
             static_cast<int>(NFC_ACCESS_READ));
    return NfcSetError(session, NFC_NO_PERMISSION, who, "permission check failed");
  }
  code = NfcFileCreateHandle(session, get.kind, 0, 0, get.flags, true, nullptr);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed to initialize file session\n", who);
    return code;
  }
  NfcFileHandle *file = session->currentFile;
  if (get.kind == NFC_FILE_RAW) {
    // Opened as judged: the resolved path, its last name not followed.
    NfcFileRawAccess *access =
        static_cast<NfcFileRawAccess *>(Util_SafeCalloc(1, sizeof(NfcFileRawAccess)));
    access->access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_NOFOLLOW |
                     (session->rawDirectIO ? FILEIO_OPEN_UNBUFFERED : 0);
    access->action = FILEIO_OPEN;
    file->options.access = access;
  }
  if (nfcServerBeforeOpenHook != nullptr) {
    nfcServerBeforeOpenHook(judged.c_str());
  }
  {
    NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
    code = NfcFileOpenLocal(session, judged.c_str(), 0, get.kind, file);
  }
  if (code != NFC_SUCCESS) {
    NfcError("%s : Failed to open file\n", who);
    NfcPutGet_CleanupConnection(session);
    return code;
  }
  NfcPutFilePayload reply = {};
  reply.kind = get.kind;
  reply.flags = get.flags;
  reply.fileSize = file->options.size;
  reply.diskUsage = file->options.spaceUsed;
  NfcMessage message2;
  NfcEncodePutFile(&message2, &reply);
  code = NfcSendMessage(session, &message2);
  if (code == NFC_SUCCESS && (get.flags & NFC_FLAG_GRAIN_SIZE) != 0) {
    uint32_t grain = file->options.grainSize;
    grain = grain >= 8 && grain <= 2048 ? grain : 0;
    NfcDebug("%s: Sending seSparse grainSize %d\n", who, static_cast<int>(grain));
    char text[NFC_GRAIN_SIZE_TEXT];
    NfcGrainTextFormat(grain, text);
    code = NfcNet_Send(session, text, sizeof text);
    if (code != NFC_SUCCESS) {
      NfcError("%s: Error when sending grainSize. err: %d\n", who, static_cast<int>(code));
    }
  } else if (code != NFC_SUCCESS) {
    NfcError("%s: SENDING_FILE msg failed\n", who);
  }
  if (code != NFC_SUCCESS) {
    NfcPutGet_CleanupConnection(session);
    return code;
  }
  NfcForceState(&session->state, NFC_STREAM_SEND_READY);
  code = NfcContinueSend(session, progress, data);
  if (code != NFC_SUCCESS) {
    NfcError("%s: failed in first continue send \n", who);
  }
  return code;
}

/*
 * Files information.
 */

NfcErrorCode NfcProcessFilesInfoMsg(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcProcessFilesInfoMsg";
  uint32_t type = NfcMessageGetType(message);
  uint32_t count = NfcDecodeU32Message(message);
  if (!NfcChangeState(&session->state, NFC_STREAM_FILE_INFO)) {
    return NfcSetError(session, NFC_INVALID_REQUEST, who, "Illegal state");
  }
  struct Entry {
    NfcFileInfoRecord record;
    std::string source;
    std::string dest;
  };
  std::vector<Entry> entries;
  // The records are kept until the last has arrived: they count against the library's memory
  // limit like any other buffer a peer makes the server hold.
  struct Reservation {
    uint64_t bytes = 0;
    ~Reservation() { nfcMemReserved.fetch_sub(static_cast<uint32_t>(bytes)); }
  } reserved;
  NfcErrorCode code = NFC_SUCCESS;
  for (uint32_t i = 0; i < count && code == NFC_SUCCESS; i++) {
    uint8_t raw[NFC_FILE_INFO_SIZE];
    Entry entry;
    uint32_t held = static_cast<uint32_t>(2 * sizeof(Entry) + NFC_FILE_INFO_SIZE);
    if (NfcCheckAndReserveMem(&nfcMemReserved, held) != NFC_SUCCESS) {
      NfcError("%s: Not enough memory available for processing %d files.\n", who,
               static_cast<int>(count));
      code = NfcSetError(session, NFC_NO_MEMORY, who, "too many files");
      break;
    }
    reserved.bytes += held;
    code = NfcNet_Recv(session, raw, sizeof raw);
    if (code != NFC_SUCCESS) {
      NfcError("%s: recv failed\n", who);
      break;
    }
    NfcFileInfoDecode(raw, &entry.record);
    if (entry.record.sourcePathLength >= kMaxInfoPath) {
      NfcError("%s: source path length (%d) exceeds limits.\n", who,
               static_cast<int>(entry.record.sourcePathLength));
      code = NfcSetError(session, NFC_INVALID_ARGUMENT, who, "source path too long");
      break;
    }
    if (entry.record.destPathLength >= kMaxInfoPath) {
      NfcError("%s: destination path length (%d) exceeds limits.\n", who,
               static_cast<int>(entry.record.destPathLength));
      code = NfcSetError(session, NFC_INVALID_ARGUMENT, who, "destination path too long");
      break;
    }
    if ((entry.record.sourcePathLength > 0 && !ReceiveString(session, entry.record.sourcePathLength,
                                                             kMaxInfoPath, &entry.source, &code)) ||
        (entry.record.destPathLength > 0 &&
         !ReceiveString(session, entry.record.destPathLength, kMaxInfoPath, &entry.dest, &code))) {
      NfcError("%s: recv failed\n", who);
      break;
    }
    uint32_t paths = entry.record.sourcePathLength + entry.record.destPathLength;
    if (NfcCheckAndReserveMem(&nfcMemReserved, paths) != NFC_SUCCESS) {
      code = NfcSetError(session, NFC_NO_MEMORY, who, "too many files");
      break;
    }
    reserved.bytes += paths;
    // A put's record carries the size the destination must hold.
    NfcFilesInfo info = {};
    NfcFilesInfoFromRecord(&entry.record, &info);
    info.status = 0;
    info.sourcePath = entry.source.empty() ? nullptr : entry.source.data();
    info.destPath = entry.dest.empty() ? nullptr : entry.dest.data();
    // What a peer learns of a file is limited to what it may read or write.
    std::string judged;
    if (type == NFC_GETFILES_INFO) {
      // What the judgement reaches is held to the look: it is taken there, never where the name
      // leads since.
      NfcHeldFolders folders;
      if (info.sourcePath != nullptr &&
          NfcServerJudge(session, info.sourcePath, NFC_ACCESS_READ, true, &judged) &&
          (!NfcFileTypeIsDisk(info.type) ||
           NfcServerAllowsDisk(session, judged.c_str(), NFC_ACCESS_READ, NFC_ACCESS_READ))) {
        if (nfcServerBeforeOpenHook != nullptr) {
          nfcServerBeforeOpenHook(judged.c_str());
        }
        NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
        NfcFile_GetInfo(session, 0, &info);
      } else {
        info.status = 1;
      }
    } else if (NfcResolvedName held;
               info.destPath != nullptr &&
               NfcServerJudge(session, info.destPath, NFC_ACCESS_WRITE, true, nullptr, &held)) {
      // Measured where the destination was judged, never where its name leads now.
      NfcFileCheckFreeSpaceAt(held.dirFd, &info);
    } else {
      info.status = 1;
    }
    NfcFileInfoRecord answered;
    NfcFilesInfoToRecord(&info, &answered);
    // The path lengths stay the ones received, so that the client reads back what it sent.
    answered.sourcePathLength = entry.record.sourcePathLength;
    answered.destPathLength = entry.record.destPathLength;
    answered.kind = entry.record.kind;
    if (info.status != 0 && type == NFC_GETFILES_INFO) {
      memcpy(answered.kindData, entry.record.kindData, sizeof answered.kindData);
    }
    entry.record = answered;
    entries.push_back(std::move(entry));
  }
  if (code == NFC_SUCCESS) {
    for (const Entry &entry : entries) {
      uint8_t raw[NFC_FILE_INFO_SIZE];
      NfcFileInfoEncode(&entry.record, raw);
      code = NfcNet_Send(session, raw, sizeof raw);
      if (code == NFC_SUCCESS && entry.record.sourcePathLength > 0) {
        std::string path = entry.source;
        path.resize(entry.record.sourcePathLength, '\0');
        code = NfcNet_Send(session, path.data(), path.size());
      }
      if (code == NFC_SUCCESS && entry.record.destPathLength > 0) {
        std::string path = entry.dest;
        path.resize(entry.record.destPathLength, '\0');
        code = NfcNet_Send(session, path.data(), path.size());
      }
      if (code != NFC_SUCCESS) {
        NfcError("%s: Error sending reply\n", who);
        break;
      }
    }
  }
  NfcForceState(&session->state, NFC_IDLE);
  return code;
}

/*
 * Delete, rename, copy, create directories.
 */

struct FileOp {
  uint32_t type;
  const char *name;
  const char *ignoring;
  uint32_t access;
  bool pairs;
};

constexpr FileOp kFileOps[] = {
    {NFC_FILE_DELETE, "DeleteFiles", "ignoring new NFC_FILE_DELETE", NFC_ACCESS_DELETE, false},
    {NFC_FILE_RENAME, "Rename", "ignoring new NFC_FILE_RENAME", NFC_ACCESS_RENAME, true},
    {NFC_FILE_COPY, "File copy", "ignoring new NFC_FILE_COPY", NFC_ACCESS_COPY, true},
    {NFC_FILE_CREATEDIR, "File create directory", "ignoring new NFC_FILE_CREATEDIR",
     NFC_ACCESS_CREATE_DIR, false},
};

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

/* The descriptors kept free for each entry's action: a plain action opens a handful at most at
 * once (a copy its source, its folder's look again, the copy being made and the folder synced; a
 * delete or a rename the file looked at as a disk, through its folder). A disk's files beyond
 * those are opened first to be looked at, and without them the entry is left for later. */
constexpr size_t kActionReserve = 16;

/* How an entry's action ended: done, failed, or not begun for want of descriptors (nothing was
 * changed: it may be judged and done again on its own). */
enum class EntryOutcome { Done, Failed, NoDescriptor };

/* Renames a plain file or directory from one held name to another, replacing a file there (a
 * directory is never replaced, nor a file by a directory or the other way round); true on
 * success. Across file systems it fails: a move by copy would go by name. */
bool RenameHeld(const NfcResolvedName &from, const NfcResolvedName &to) {
  if (from.missing || to.missing) {
    return false;
  }
  if (from.path == to.path) {
    return true;
  }
  struct stat source;
  if (fstatat(from.dirFd, from.base.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  struct stat dest;
  if (fstatat(to.dirFd, to.base.c_str(), &dest, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(source.st_mode) || S_ISDIR(dest.st_mode))) {
    return false;
  }
  if (renameat2(from.dirFd, from.base.c_str(), to.dirFd, to.base.c_str(),
                S_ISDIR(source.st_mode) ? RENAME_NOREPLACE : 0) != 0) {
    return false;
  }
  FileIO_SyncDirectoryAt(to.dirFd);
  FileIO_SyncDirectoryAt(from.dirFd);
  return true;
}

/* Makes the held directory name, or (hierarchy) each missing name below the held directory in
 * turn, never following a link; true when the directory is there. */
bool MakeDirectoryHeld(const NfcResolvedName &name, bool hierarchy, bool *noDescriptor) {
  *noDescriptor = false;
  if (name.missing && !hierarchy) {
    return false;
  }
  int dirFd = fcntl(name.dirFd, F_DUPFD_CLOEXEC, 0);
  bool made = dirFd >= 0;
  *noDescriptor = !made && OutOfDescriptors(errno);
  for (size_t at = 0; made && at < name.base.size();) {
    size_t end = name.base.find('/', at);
    end = end == std::string::npos ? name.base.size() : end;
    std::string part = name.base.substr(at, end - at);
    at = end + 1;
    bool last = at >= name.base.size();
    if (mkdirat(dirFd, part.c_str(), 0777) != 0 && (errno != EEXIST || !hierarchy)) {
      made = false;
      break;
    }
    if (!last) {
      int next = openat(dirFd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(dirFd);
      dirFd = next;
      made = next >= 0;
    } else if (hierarchy) {
      struct stat info;
      made = fstatat(dirFd, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
  }
  if (dirFd >= 0) {
    close(dirFd);
  }
  return made;
}

/* Whether nothing stands at the held name any more (as its held directory shows it). */
bool GoneAt(const NfcResolvedName &name) {
  struct stat info;
  return fstatat(name.dirFd, name.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

/* Deletes the disk whose descriptor is the held name, through the disk library, within the
 * operation's held folders (every file it reaches meets the thread's judge there). Each file of
 * its top link is found as the descriptor lists it, and it and the descriptor are expected to stay
 * those files: a step that finds another file at one of their names is refused. True only when
 * the disk was missing already, as its held directory shows it, or when afterwards neither its
 * descriptor nor any file of its top link (a link as the link itself) is left at its name: a
 * directory swapped meanwhile makes the delete fail, never answer done. */
bool DeleteDiskHeld(NfcHeldFolders *folders, const NfcResolvedName &name, uint32_t kind,
                    bool *noDescriptor) {
  *noDescriptor = false;
  struct stat info;
  if (fstatat(name.dirFd, name.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  folders->Expect(name, info);
  uint32_t count = 0;
  uint32_t topCount = 0;
  char **names = nullptr;
  bool listed =
      DivuVov_IsSuccess(Nfc_DivuVov_ListDiskFiles(name.path.c_str(), &count, &topCount, &names));
  int error = listed ? 0 : errno;
  std::vector<NfcResolvedName> files;
  for (uint32_t i = 0; i < count; i++) {
    NfcResolvedName file;
    if (listed && i < topCount) {
      if (!NfcResolveName(names[i], false, &file)) {
        // A name whose directory is missing has nothing left to remove.
        error = errno;
        listed = errno == ENOENT || errno == ENOTDIR;
      } else if (fstatat(file.dirFd, file.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        folders->Expect(file, info);
        // Through its folder's descriptor held: a disk costs one per folder, not one per file.
        folders->Share(&file);
        files.push_back(std::move(file));
      } else if (errno != ENOENT) {
        error = errno;
        listed = false;
      }
    }
    free(names[i]);
  }
  free(names);
  if (!listed) {
    // Nothing is removed yet: for want of descriptors the entry may be done again on its own.
    *noDescriptor = OutOfDescriptors(error) || !NfcDescriptorsFree(kActionReserve);
    NfcError("%s: the files of %s cannot be listed\n", __func__, name.path.c_str());
    return false;
  }
  bool deleted = NfcFile_DeleteByType(name.path.c_str(), kind);
  bool left = !GoneAt(name);
  for (const NfcResolvedName &file : files) {
    if (!GoneAt(file)) {
      NfcError("%s: %s is still there\n", __func__, file.path.c_str());
      left = true;
    }
  }
  return deleted && !left;
}

/* What DiskKindAt gives when it could not tell for want of descriptors. */
constexpr int kKindUntold = -2;

/* What the disk library finds at the held name's path, judged with access: a disk (its kind), no
 * disk (0: it read the file and found none), or -1 when it could not tell (the name refused or
 * missing as it looked, which is how a directory swapped since the check shows): nothing may then
 * be done; kKindUntold when the look was short of descriptors. */
int DiskKindAt(NfcSession *session, const NfcResolvedName &name, uint32_t access) {
  // Only a regular file can be a disk's descriptor; anything else is acted on as itself (a link
  // as a link), as it was judged.
  struct stat info;
  if (name.missing || fstatat(name.dirFd, name.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return 0;
  }
  if (nfcServerAroundKindLookHook != nullptr) {
    nfcServerAroundKindLookHook(true);
  }
  // Judged as the operation is: what the look is refused is told apart from what is no disk.
  NfcDiskJudge judge(session, access, access);
  NfcFileHandle handle = {};
  handle.options.source = true;
  NfcErrorCode code = NfcFileOpenLocal(session, name.path.c_str(), 0, NFC_FILE_DISK, &handle);
  bool shortOfDescriptors =
      code != NFC_SUCCESS &&
      (OutOfDescriptors(errno) ||
       DivuVov_ErrorCode(static_cast<DivuVovError>(handle.subCode)) == DIVUVOV_TOOMANYOPENFILES);
  // Without the disk library (or for a kind it does not know) nothing is a disk.
  bool unknownKind =
      DivuVov_ErrorCode(static_cast<DivuVovError>(handle.subCode)) == DIVUVOV_NOTSUPPORTED;
  NfcFileCloseBackend(&handle);
  NfcFile_DestroyHandle(&handle);
  if (nfcServerAroundKindLookHook != nullptr) {
    nfcServerAroundKindLookHook(false);
  }
  int kind = judge.Refused()       ? -1
             : code == NFC_SUCCESS ? static_cast<int>(NFC_FILE_DISK)
             : code == NFC_NOT_VDISK || (code != NFC_NO_PERMISSION && unknownKind) ? 0
                                                                                   : -1;
  // Untold, and nothing done yet: the look may have found no descriptor (an error told as
  // another on its way out of the disk library shows as too few free now).
  if (kind < 0 && (shortOfDescriptors || !NfcDescriptorsFree(kActionReserve))) {
    return kKindUntold;
  }
  return kind;
}

/* Whether a peer's rename or removal of the held name would touch the server's journal of puts:
 * the journal folder or a folder above it, wherever it lies now, or a name on the way to the
 * journal's text (a folder put there would stand for the journal at a later server). None of
 * those is a peer's to change, whatever the caller's check allows. */
bool TouchesPutJournal(const NfcResolvedName &name) {
  struct stat info;
  bool there =
      !name.missing && fstatat(name.dirFd, name.base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!NfcTouchesPutJournal(name.path, there ? &info : nullptr)) {
    return false;
  }
  NfcError("%s lies on the way to the server's journal of puts: no peer renames or removes it\n",
           name.path.c_str());
  return true;
}

/* Performs an entry of the operation on its names (entry[0], and entry[1] for a pair) as they
 * were resolved and judged, in folders: every folder their judgement reached (a disk's subfolders
 * and linked folders among them), held since. A disk goes through the disk library, whose every
 * file meets the judge again there. */
EntryOutcome PerformFileOp(NfcSession *session, const FileOp &op, uint32_t flags,
                           const NfcResolvedName *entry, NfcHeldFolders *folders) {
  // Every step acts in the folders the names were judged in, and in those it reaches from them.
  folders->ForgetExpected();
  for (size_t i = 0; i < (op.pairs ? 2u : 1u); i++) {
    if (!folders->Hold(entry[i])) {
      int error = errno;
      NfcError("%s: the folder of %s cannot be held\n", op.name, entry[i].path.c_str());
      return OutOfDescriptors(error) ? EntryOutcome::NoDescriptor : EntryOutcome::Failed;
    }
  }
  bool done = false;
  bool noDescriptor = false;
  switch (op.type) {
    case NFC_FILE_DELETE: {
      const NfcResolvedName &name = entry[0];
      if (TouchesPutJournal(name)) {
        break;
      }
      // A name whose directory is missing is missing itself: nothing to remove. A disk's files
      // all go, or the entry fails; what the disk library cannot tell a disk or not is not
      // removed.
      int kind = DiskKindAt(session, name, op.access);
      noDescriptor = kind == kKindUntold;
      done = name.missing ||
             (kind > 0 ? DeleteDiskHeld(folders, name, static_cast<uint32_t>(kind), &noDescriptor)
              : kind == 0 ? unlinkat(name.dirFd, name.base.c_str(), 0) == 0 || errno == ENOENT
                          : false);
      if (done) {
        NfcDebug("deleted file: %s", name.path.c_str());
      } else {
        NfcError("unlink %s type=%d failed", name.path.c_str(), static_cast<int>(kind));
      }
      break;
    }
    case NFC_FILE_RENAME: {
      const NfcResolvedName &source = entry[0];
      const NfcResolvedName &dest = entry[1];
      if (TouchesPutJournal(source) || TouchesPutJournal(dest)) {
        break;
      }
      int kind = DiskKindAt(session, source, op.access);
      noDescriptor = kind == kKindUntold;
      done = kind > 0    ? Nfc_LocalRename(session, source.path.c_str(), dest.path.c_str(),
                                           static_cast<uint32_t>(kind), 1, nullptr) == NFC_SUCCESS
             : kind == 0 ? RenameHeld(source, dest)
                         : false;
      if (done) {
        NfcDebug("Renamed: '%s' to '%s'", source.path.c_str(), dest.path.c_str());
      } else {
        NfcError("rename '%s' to '%s' failed", source.path.c_str(), dest.path.c_str());
      }
      break;
    }
    case NFC_FILE_COPY: {
      if (NfcIsPutJournalText(entry[1].path)) {
        NfcError("%s is the name of the server's journal of puts: no peer puts a file there\n",
                 entry[1].path.c_str());
        break;
      }
      const char *source = entry[0].path.c_str();
      const char *dest = entry[1].path.c_str();
      done = strcmp(source, dest) == 0 || NfcFile_CopyByName(source, dest, (flags & 1) != 0);
      if (done) {
        NfcDebug("Copied: '%s' to '%s'", source, dest);
      } else {
        NfcError("Failed to copy '%s' to '%s'", source, dest);
      }
      break;
    }
    default: {
      const NfcResolvedName &name = entry[0];
      if (NfcIsPutJournalText(name.path)) {
        // Its user's to make: one a peer made would stand for the journal at a later server.
        NfcError("%s is the name of the server's journal of puts: no peer makes it\n",
                 name.path.c_str());
        break;
      }
      done = MakeDirectoryHeld(name, (flags & 2) != 0, &noDescriptor);
      if (done) {
        NfcDebug("Created directory: '%s'", name.path.c_str());
      } else {
        NfcError("Failed to create dir '%s'", name.path.c_str());
      }
      break;
    }
  }
  return done           ? EntryOutcome::Done
         : noDescriptor ? EntryOutcome::NoDescriptor
                        : EntryOutcome::Failed;
}

/* The name of a directory to be made with its parents, resolved to its deepest existing
 * directory and judged as the whole path it names. */
bool JudgeMissing(NfcSession *session, const char *path, uint32_t access, NfcResolvedName *held) {
  char *local = NfcFileLocalizePath(path);
  std::string translated = local;
  free(local);
  if (session->permission == nullptr || !NfcResolveMissing(translated, held)) {
    return false;
  }
  std::string whole = held->path;
  return session->permission(session->permissionData, whole.c_str(), access);
}

/* Judges and performs entry index of the operation by itself, in folders of its own held only
 * for it (an entry that could not be held with the rest): a refusal now fails that entry alone,
 * the others being done already. */
bool JudgeAndPerformAlone(NfcSession *session, const FileOp &op, uint32_t flags,
                          const char *const *names, bool followLast, bool hierarchy, size_t index) {
  size_t namesPerEntry = op.pairs ? 2 : 1;
  NfcResolvedName held[2];
  NfcHeldFolders folders;
  for (size_t n = 0; n < namesPerEntry; n++) {
    const char *name = names[index * namesPerEntry + n];
    std::string judged;
    bool allowed = hierarchy
                       ? JudgeMissing(session, name, op.access, &held[n])
                       : NfcServerJudge(session, name, op.access, followLast, &judged, &held[n]);
    if (allowed && op.type != NFC_FILE_CREATEDIR) {
      allowed = folders.Hold(held[n]) &&
                NfcServerAllowsDisk(session, judged.c_str(), op.access, NFC_ACCESS_READ);
    }
    if (!allowed) {
      NfcError("%s: %s refused or not resolvable: %s\n", op.name, name, strerror(errno));
      return false;
    }
  }
  if (nfcServerBeforeOpenHook != nullptr) {
    for (size_t n = 0; n < namesPerEntry; n++) {
      nfcServerBeforeOpenHook(held[n].path.c_str());
    }
  }
  NfcDiskJudge judge(session, op.access, op.access);
  return PerformFileOp(session, op, flags, held, &folders) == EntryOutcome::Done;
}

NfcErrorCode NfcProcessFileOpMsg(NfcSession *session, const NfcMessage *message, const FileOp &op) {
  NfcNameListPayload list;
  NfcDecodeNameList(message, &list);
  if (session->state != NFC_IDLE) {
    // Ignored, but its name list is read so that the next block is found where it starts.
    NfcDebug("%s", op.ignoring);
    return list.listLength <= kMaxNameList ? Drain(session, list.listLength) : NFC_NO_MEMORY;
  }
  NfcDebug("%s msg values: size=%d count=%d", op.name, static_cast<int>(list.listLength),
           static_cast<int>(list.count));
  if (op.pairs && list.count % 2 != 0) {
    Drain(session, list.listLength <= kMaxNameList ? list.listLength : 0);
    return NfcSetError(session, NFC_INVALID_REQUEST, op.name, "number of paths must be even");
  }
  if (list.listLength == 0 || list.listLength > kMaxNameList) {
    NfcError("%s: Not enough memory available for processing msg of size %d.\n", op.name,
             static_cast<int>(list.listLength));
    return NfcSetError(session, NFC_NO_MEMORY, op.name, "memory allocation error");
  }
  std::vector<uint8_t> data(list.listLength);
  NfcErrorCode code = NfcNet_Recv(session, data.data(), data.size());
  if (code != NFC_SUCCESS) {
    NfcError("recv failed");
    return code;
  }
  std::vector<const char *> names(list.count + 1u);
  if (!NfcNameListParse(data.data(), list.listLength, list.count, names.data())) {
    return NfcSetError(session, NFC_INVALID_REQUEST, op.name, "malformed name list");
  }
  // Up to the count or the first empty name, as the client means it.
  size_t paths = 0;
  while (paths < list.count && names[paths][0] != '\0') {
    paths++;
  }
  // Each name is resolved once beneath the root and judged as resolved; the operation acts on
  // that resolution. A name that is a disk stands for all its files: each is judged before any
  // entry is done.
  bool followLast = (op.access & (NFC_ACCESS_DELETE | NFC_ACCESS_RENAME)) == 0;
  bool hierarchy = op.type == NFC_FILE_CREATEDIR && (list.flags & 2) != 0;
  std::vector<NfcResolvedName> held(paths);
  size_t entries = op.pairs ? paths / 2 : paths;
  size_t namesPerEntry = op.pairs ? 2 : 1;
  // Every folder the judgements reach (each name's, a disk's files' in subfolders or behind
  // folder links) is held from then on, to the last entry's action: a folder exchanged since
  // refuses the step, never leads it elsewhere. Each name acts through its folder's descriptor
  // held there, so that the request costs a descriptor per folder.
  std::optional<NfcHeldFolders> folders(std::in_place);
  // Once the descriptors run out, that entry and those after it are judged and done on their own
  // after the others, whose folders are let go first. The judgements run with a reserve of
  // descriptors held aside, let go before the actions: however the folders were shared, the
  // actions of the entries judged find that many free.
  std::vector<bool> later(entries, false);
  std::optional<NfcDescriptorReserve> reserve(std::in_place, kActionReserve);
  std::vector<size_t> heldBefore(entries, 0);
  bool full = false;
  for (size_t i = 0; i < paths; i++) {
    size_t entry = i / namesPerEntry;
    if (full) {
      later[entry] = true;
      continue;
    }
    if (i % namesPerEntry == 0) {
      heldBefore[entry] = folders->Count();
    }
    std::string judged;
    errno = 0;
    bool allowed =
        hierarchy ? JudgeMissing(session, names[i], op.access, &held[i])
                  : NfcServerJudge(session, names[i], op.access, followLast, &judged, &held[i]);
    if (allowed && op.type != NFC_FILE_CREATEDIR) {
      // A disk's files are judged as found from the folder just judged.
      allowed = folders->Hold(held[i]);
      folders->Share(&held[i]);
      allowed = allowed && NfcServerAllowsDisk(session, judged.c_str(), op.access, NFC_ACCESS_READ);
    }
    if (!allowed && OutOfDescriptors(errno)) {
      full = true;
      for (size_t put = entry * namesPerEntry; put <= i; put++) {
        held[put] = NfcResolvedName();
      }
      folders->Release(heldBefore[entry]);
      later[entry] = true;
      continue;
    }
    if (!allowed) {
      NfcError("permission check failed for file %s, access = %d", names[i],
               static_cast<int>(op.access));
      return NfcSetError(session, NFC_NO_PERMISSION, op.name, "permission check failed");
    }
  }
  reserve.reset();
  for (size_t i = 0; nfcServerBeforeOpenHook != nullptr && i < paths; i++) {
    if (!later[i / namesPerEntry]) {
      nfcServerBeforeOpenHook(held[i].path.c_str());
    }
  }
  std::vector<uint16_t> failures;
  uint16_t succeeded = 0;
  {
    NfcDiskJudge judge(session, op.access, op.access);
    // The entries judged together are the first ones, done in order; an action that would find
    // too few descriptors free (taken meanwhile by another session, or by a disk's many files) is
    // not begun, and it and the entries after it are left for later.
    for (size_t i = 0; i < entries && !later[i]; i++) {
      EntryOutcome outcome =
          NfcDescriptorsFree(kActionReserve)
              ? PerformFileOp(session, op, list.flags, &held[i * namesPerEntry], &*folders)
              : EntryOutcome::NoDescriptor;
      if (outcome == EntryOutcome::NoDescriptor) {
        std::fill(later.begin() + static_cast<ptrdiff_t>(i), later.end(), true);
        break;
      }
      if (outcome == EntryOutcome::Done) {
        succeeded++;
      } else {
        failures.push_back(static_cast<uint16_t>(i));
      }
    }
  }
  // The names done let their descriptors go; what was left for later is judged and done entry by
  // entry, each holding its own folders only while it is done.
  if (size_t alone = static_cast<size_t>(std::count(later.begin(), later.end(), true))) {
    NfcError("%s: %zu of %zu entries judged and done one by one: too many descriptors at once\n",
             op.name, alone, entries);
    held.clear();
    folders.reset();
  }
  for (size_t i = 0; i < entries; i++) {
    if (!later[i]) {
      continue;
    }
    if (JudgeAndPerformAlone(session, op, list.flags, names.data(), followLast, hierarchy, i)) {
      succeeded++;
    } else {
      failures.push_back(static_cast<uint16_t>(i));
    }
  }
  // The answer lists failures in the order of the entries.
  std::sort(failures.begin(), failures.end());
  uint32_t failureLength = 0;
  uint8_t *array = nullptr;
  if (!failures.empty()) {
    array = NfcFailureArrayBuild(failures.data(), failures.size(), &failureLength);
  }
  NfcFileOpStatusPayload status = {failureLength, 0, static_cast<uint16_t>(failures.size()),
                                   succeeded};
  NfcDebug("Sending FileOpmsg: errorsize %d, failed %d, datasize %d succeeded %d",
           static_cast<int>(failureLength), static_cast<int>(failures.size()), 0,
           static_cast<int>(succeeded));
  NfcMessage reply;
  NfcEncodeFileOpStatus(&reply, &status);
  code = NfcSendMessage(session, &reply);
  if (code == NFC_SUCCESS && array != nullptr) {
    code = NfcNet_Send(session, array, failureLength);
  }
  if (code != NFC_SUCCESS && op.type == NFC_FILE_DELETE) {
    NfcError("Send reply to delete message failed");
  }
  free(array);
  return code;
}

/*
 * Extent lists.
 */

NfcErrorCode NfcProcessEnumDiskExtsMsg(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcProcessEnumDiskExtsMsg";
  NfcNameListPayload request;
  NfcDecodeNameList(message, &request);
  if (session->state != NFC_IDLE) {
    NfcDebug("NfcProcessEnumDiskExtsMsg: ignoring new NFC_ENUM_DISKEXTS");
    return request.listLength <= kMaxPath ? Drain(session, request.listLength) : NFC_NO_MEMORY;
  }
  std::string path;
  NfcErrorCode code;
  if (!ReceiveString(session, request.listLength, kMaxPath, &path, &code)) {
    NfcError("NfcProcessEnumDiskExtsMsg: recv failed\n");
    return code;
  }
  std::string judged;
  if (!NfcServerJudge(session, path.c_str(), NFC_ACCESS_READ, true, &judged) ||
      !NfcServerAllowsDisk(session, judged.c_str(), NFC_ACCESS_READ, NFC_ACCESS_READ)) {
    return NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_NFC, NFC_NO_PERMISSION,
                                  "%s: permission check failed for %s", who, path.c_str());
  }
  char *local = NfcFileLocalizePath(path.c_str());
  uint32_t count = 0;
  char **names = nullptr;
  DivuVovError error;
  {
    NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
    error = Nfc_DivuVov_EnumerateExtents(local, &count, &names);
  }
  free(local);
  if (!DivuVov_IsSuccess(error)) {
    NfcSendErrorMessageFmt(session, NFC_ERROR_FAMILY_DISK, error,
                           "%s: failed to enum extents for %s: %s", who, path.c_str(),
                           Nfc_DivuVov_Err2String(error));
    return NFC_DIVUVOV_ERROR;
  }
  uint32_t length = 0;
  uint8_t *list = NfcNameListBuild(names, count > 0xFFFF ? 0xFFFF : count, &length);
  for (uint32_t i = 0; i < count; i++) {
    free(names[i]);
  }
  free(names);
  NfcNameListPayload payload = {length, 0, static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count)};
  NfcMessage reply;
  NfcEncodeNameList(&reply, NFC_FILENAME_LIST, &payload);
  code = NfcSendMessage(session, &reply);
  if (code != NFC_SUCCESS) {
    NfcError("NfcProcessEnumDiskExtsMsg: failed to send reply msg");
  } else {
    code = NfcNet_Send(session, list, length);
    if (code != NFC_SUCCESS) {
      NfcError("NfcProcessEnumDiskExtsMsg: failed to send file list");
    }
  }
  free(list);
  return code;
}

void NfcProcessRateControl(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcProcessRateControl";
  NfcRateControl *rate = &session->rate;
  rate->peerMaxReceived = true;
  rate->peerMaxMbps = NfcDecodeU32Message(message);
  if (rate->peerMaxMbps != 0) {
    rate->throttling = true;
  }
  if (rate->localMaxMbps != 0 && rate->localMaxMbps < rate->peerMaxMbps) {
    Warning(
        "%s: Server will throttle more than the client requested as the local limit is lower: "
        "clientMaxMbps=%u maxMbps=%u",
        who, rate->peerMaxMbps, rate->localMaxMbps);
  }
  NfcDebug("%s: Throttling values clientMaxMbps=%u maxMbps=%u", who, rate->peerMaxMbps,
           rate->localMaxMbps);
}

/* An error report of the client: its text is logged; an over-long one is answered. */
NfcErrorCode NfcProcessClientError(NfcSession *session, const NfcMessage *message) {
  const char *who = "NfcServerProcessClientMsg";
  NfcErrorPayload error;
  NfcDecodeError(message, &error);
  if (error.textLength >= NFC_ERROR_TEXT_MAX) {
    NfcError("%s: error %d received, message size (%d) exceeds limits.\n", who,
             static_cast<int>(error.code), static_cast<int>(error.textLength));
    if (error.textLength > kMaxDrainedText) {
      return NFC_INVALID_ARGUMENT;
    }
    NfcErrorCode drained = Drain(session, error.textLength);
    if (drained != NFC_SUCCESS) {
      return drained;
    }
    NfcSetError(session, NFC_INVALID_ARGUMENT, who, "error text too long");
    ErrorReply(session, NFC_INVALID_ARGUMENT);
    return NFC_SUCCESS;
  }
  char text[NFC_ERROR_TEXT_MAX] = "";
  if (error.textLength > 0 && NfcNet_Recv(session, text, error.textLength) != NFC_SUCCESS) {
    NfcError("%s: error %d received, failed to read message\n", who, static_cast<int>(error.code));
    return NFC_NETWORK_ERROR;
  }
  text[sizeof text - 1] = '\0';
  NfcError("%s: error: %d:%s\n", who, static_cast<int>(error.code), text);
  return NFC_SUCCESS;
}

}  // namespace

bool NfcServerJudgeLocal(NfcSession *session, const std::string &translated, uint32_t access,
                         bool followLast, std::string *judged, NfcResolvedName *held) {
  if (session->permission == nullptr) {
    NfcError("%s: no permission check: refusing access %u\n", __func__, access);
    return false;
  }
  if (translated.empty() || translated[0] != '/') {
    // Only absolute paths: a relative one would depend on the server's working directory.
    return false;
  }
  // Judged is what the kernel resolved, and nothing else: a name it cannot resolve whole is
  // refused, never judged as written.
  NfcForgetRefusedAtStuckCap();
  NfcResolvedName name;
  if (!NfcResolveName(translated, followLast, &name) &&
      ((errno != ENOENT && errno != ENOTDIR) || !NfcResolveMissing(translated, &name) ||
       !name.missing)) {
    int error = errno;
    NfcError("%s: %s cannot be resolved: %s\n", __func__, translated.c_str(), strerror(error));
    errno = error;
    return false;
  }
  // A yes is noted for the file the check was asked of, as it stood before the question.
  NfcJudgedWork::Asked asked;
  if (!name.missing) {
    asked = NfcJudgedWork::Asking(name.dirFd, name.base.c_str());
  }
  if (session->permission(session->permissionData, name.path.c_str(), access)) {
    if (!name.missing) {
      NfcJudgedWork::NoteAllowed(name.dirFd, name.base.c_str(), access, asked);
    }
  } else if (name.missing || !NfcJudgedWork::Allows(name.dirFd, name.base.c_str(), access)) {
    return false;
  }
  if (judged != nullptr) {
    *judged = name.path;
  }
  if (held != nullptr) {
    *held = std::move(name);
  }
  return true;
}

bool NfcServerJudge(NfcSession *session, const char *path, uint32_t access, bool followLast,
                    std::string *judged, NfcResolvedName *held) {
  char *local = NfcFileLocalizePath(path);
  std::string translated = local;
  free(local);
  return NfcServerJudgeLocal(session, translated, access, followLast, judged, held);
}

bool NfcServerAllows(NfcSession *session, const char *path, uint32_t access, bool followLast) {
  return NfcServerJudge(session, path, access, followLast, nullptr);
}

void (*nfcServerBeforeOpenHook)(const char *judged) = nullptr;
void (*nfcServerAroundKindLookHook)(bool before) = nullptr;

namespace {
/* The innermost judge alive on this thread. */
thread_local NfcDiskJudge *nfcCurrentDiskJudge = nullptr;
/* Set while the thread works on files it made itself (NfcOwnFilesOnly). */
thread_local bool nfcOwnFilesOnly = false;
}  // namespace

NfcOwnFilesOnly::NfcOwnFilesOnly() : before_(std::exchange(nfcOwnFilesOnly, true)) {}

NfcOwnFilesOnly::~NfcOwnFilesOnly() {
  nfcOwnFilesOnly = before_;
}

namespace {
/* Whether a name placed for a change (write) or a read has its last link followed. A put's own
 * files are placed as themselves: a link swapped in at one of their names is refused, never
 * written through. Another disk opened on purpose (a child's parent) is not the put's: within the
 * folders held since its judgement its links lead where the judge saw them lead, in the tree, and
 * a folder changed since refuses there as on every other road. */
bool FollowsLast(bool write) {
  return !(write && nfcOwnFilesOnly) || (NfcOthersDisk::Active() && NfcHoldingFolders());
}

/* Whether a name placed lies where the judgement saw it: another disk's name (its links followed,
 * read or changed) must be found in a folder the operation held as the work on that disk began,
 * the very folder, one that disk's judgement reached; a link or a folder on its way pointed
 * elsewhere since is refused. */
bool ReachedAsJudged(int dirFd) {
  return !(NfcOthersDisk::Active() && NfcHoldingFolders()) ||
         NfcHeldAmongFirst(NfcOthersDisk::FoldersHeldAtStart(), dirFd);
}
}  // namespace

NfcDiskJudge::NfcDiskJudge(NfcSession *session, uint32_t readAccess, uint32_t writeAccess)
    : session_(session),
      readAccess_(readAccess),
      writeAccess_(writeAccess),
      previous_(nfcCurrentDiskJudge) {
  nfcCurrentDiskJudge = this;
  Nfc_DivuVov_SetPathJudge(&NfcDiskJudge::Judge, this);
  judgedBefore_ = FileIO_SetJudgeInScope(true);
}

NfcDiskJudge::~NfcDiskJudge() {
  FileIO_SetJudgeInScope(judgedBefore_);
  nfcCurrentDiskJudge = previous_;
  Nfc_DivuVov_SetPathJudge(previous_ != nullptr ? &NfcDiskJudge::Judge : nullptr, previous_);
}

bool NfcDiskJudge::Judge(void *data, const char *path, bool write, bool followLast,
                         char **resolved) {
  NfcDiskJudge *judge = static_cast<NfcDiskJudge *>(data);
  uint32_t access = write ? judge->writeAccess_ : judge->readAccess_;
  std::string judged;
  // A put's swap-in names its disk's files in the directory held since its open: that very
  // directory is acted in, and only while it still lies where this judge lets it be changed (its
  // owner may have moved it out of the tree since).
  FilePlacedName pinned;
  bool follows = followLast && FollowsLast(write);
  bool isPinned = NfcFileDskPinnedName(path, &pinned);
  struct stat info;
  if (isPinned && follows && pinned.dirFd >= 0 && NfcHoldingFolders() &&
      fstatat(pinned.dirFd, pinned.base, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    // A link in the held folder (an old disk's extent that is a link in the tree) is followed
    // from that folder, held since the put's judgement, as every judged name there is.
    FileIO_ReleasePlaced(&pinned);
    isPinned = false;
  }
  if (isPinned) {
    if (pinned.dirFd < 0 || !AllowsHeld(pinned.dirFd, pinned.base, write, &judged)) {
      NfcError("%s: the folder of '%s' is no longer where it may be changed\n", __func__, path);
      FileIO_ReleasePlaced(&pinned);
      judge->refused_ = true;
      return false;
    }
    *resolved = Util_SafeStrdup(judged.c_str());
    FileIO_HandJudgedPlace(std::exchange(pinned.dirFd, -1), pinned.base);
    FileIO_ReleasePlaced(&pinned);
    return true;
  }
  NfcResolvedName held;
  if (NfcServerJudgeLocal(judge->session_, path, access, follows, &judged, &held)) {
    if (held.dirFd < 0 || held.missing) {
      // Nothing is held to act in: with an operation's folders held, nothing is looked up by its
      // text either (a middle folder was missing when judged).
      if (NfcHoldingFolders()) {
        NfcError("%s: '%s' is not in a folder the operation holds\n", __func__, path);
        return false;
      }
      *resolved = Util_SafeStrdup(judged.c_str());
      return true;
    }
    if (!ReachedAsJudged(held.dirFd)) {
      NfcError("%s: '%s' leads elsewhere than where it was judged\n", __func__, path);
      judge->refused_ = true;
      return false;
    }
    // What was judged is what the disk library opens: the directory held by the judgement itself,
    // never its text resolved again.
    *resolved = Util_SafeStrdup(judged.c_str());
    FileIO_HandJudgedPlace(std::exchange(held.dirFd, -1), held.base.c_str());
    return true;
  }
  NfcError("permission check failed for disk file %s, access = %d", path, static_cast<int>(access));
  judge->refused_ = true;
  return false;
}

bool NfcDiskJudge::AllowsHeld(int dirFd, const char *base, bool write, std::string *where) {
  NfcDiskJudge *judge = nfcCurrentDiskJudge;
  std::string directory;
  if (!NfcNamingText(dirFd, &directory)) {
    return judge == nullptr;
  }
  std::string whole = directory;
  if (whole != "/") {
    whole += '/';
  }
  whole += base;
  if (where != nullptr) {
    *where = whole;
  }
  if (judge == nullptr) {
    return true;
  }
  NfcSession *session = judge->session_;
  if (session->permission == nullptr) {
    return false;
  }
  uint32_t access = write ? judge->writeAccess_ : judge->readAccess_;
  NfcJudgedWork::Asked asked = NfcJudgedWork::Asking(dirFd, base);
  if (session->permission(session->permissionData, whole.c_str(), access)) {
    NfcJudgedWork::NoteAllowed(dirFd, base, access, asked);
    return true;
  }
  return NfcJudgedWork::Allows(dirFd, base, access);
}

int NfcDiskJudge::Place(const char *path, bool write, NfcResolvedName *placed) {
  NfcDiskJudge *judge = nfcCurrentDiskJudge;
  if (judge == nullptr) {
    // A thread serving a peer names nothing as given: a forgotten judge is a refusal.
    if (FileIO_RefusesByName()) {
      NfcError("%s: no judge while serving a peer: '%s' refused\n", __func__,
               path != nullptr ? path : "");
      return EACCES;
    }
    NfcResolvedName given;
    given.dirFd = AT_FDCWD;
    given.base = path;
    given.path = path;
    *placed = std::move(given);
    return 0;
  }
  uint32_t access = write ? judge->writeAccess_ : judge->readAccess_;
  NfcResolvedName held;
  if (path == nullptr ||
      !NfcServerJudgeLocal(judge->session_, path, access, FollowsLast(write), nullptr, &held)) {
    NfcError("permission check failed for file %s, access = %d", path != nullptr ? path : "",
             static_cast<int>(access));
    judge->refused_ = true;
    return EACCES;
  }
  if (held.missing) {
    return ENOENT;
  }
  if (!ReachedAsJudged(held.dirFd)) {
    NfcError("%s: '%s' leads elsewhere than where it was judged\n", __func__, path);
    judge->refused_ = true;
    return EACCES;
  }
  *placed = std::move(held);
  return 0;
}

bool NfcServerAllowsDisk(NfcSession *session, const char *local, uint32_t topAccess,
                         uint32_t parentAccess) {
  uint32_t count = 0;
  uint32_t topCount = 0;
  char **names = nullptr;
  DivuVovError error;
  bool refused;
  {
    // Descriptors are read only after the judge let them be opened.
    NfcDiskJudge judge(session, parentAccess, topAccess);
    error = Nfc_DivuVov_ListDiskFiles(local, &count, &topCount, &names);
    refused = judge.Refused();
  }
  bool allowed = !refused;
  for (uint32_t i = 0; i < count; i++) {
    if (allowed && DivuVov_IsSuccess(error) &&
        !NfcServerJudgeLocal(session, names[i], i < topCount ? topAccess : parentAccess, true,
                             nullptr)) {
      NfcError("permission check failed for file %s of disk %s, access = %d", names[i], local,
               static_cast<int>(i < topCount ? topAccess : parentAccess));
      allowed = false;
    }
    free(names[i]);
  }
  free(names);
  return allowed;
}

void NfcServer_InitTimes(NfcSession *session) {
  session->magic = NFC_SESSION_MAGIC;
  session->streamBlockSize = NFC_STREAM_BLOCK_SIZE;
  session->firstMessageHandled = false;
  session->lastProgressUs = NfcNowUs();
  session->idleStartUs = session->lastProgressUs;
}

NfcErrorCode NfcServer_GetFd(NfcSession *session, int *fd) {
  if (NfcNet_GetSockFd(session, fd) != NFC_SUCCESS || *fd < 0) {
    NfcError("%s: Failed to extract socket fd from session \n", __func__);
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

NfcErrorCode NfcServerSessionTerminated(NfcSession *session) {
  if (session->terminate != nullptr && session->terminate->load()) {
    NfcError("%s: Termination requested\n", __func__);
    return NfcSetError(session, NFC_CANCELLED, "Exiting server loop", "Termination requested");
  }
  if (session->progress != nullptr) {
    uint64_t now = NfcNowUs();
    session->lastCheckUs = now;
    if (now - session->lastProgressUs > kProgressIntervalUs) {
      session->lastProgressUs = now;
      if (!session->progress(session->progressData)) {
        NfcError("%s: NfcServer callback cancelled session!\n", __func__);
        return NfcSetError(session, NFC_CANCELLED, "Exiting server loop", "Cancelled");
      }
    }
  }
  return NFC_SUCCESS;
}

int64_t NfcServer_NextTimeout(NfcSession *session) {
  if (session->firstMessageHandled || session->state != NFC_IDLE) {
    return -1;
  }
  uint64_t now = NfcNowUs();
  if (session->idleStartUs > now) {
    NfcError("%s: Idle time beginning is in the future, now = %lldidleTimeBegin = %lld\n", __func__,
             static_cast<long long>(now), static_cast<long long>(session->idleStartUs));
    return -1;
  }
  uint64_t elapsed = now - session->idleStartUs;
  uint64_t timeout = static_cast<uint64_t>(gNfcTimeouts.requestTimeoutMs) * 1000;
  if (elapsed > timeout) {
    NfcError("%s: Timeout has happened: elapsed time: %lld requested timeout = %lld\n", __func__,
             static_cast<long long>(elapsed), static_cast<long long>(timeout));
    return 0;
  }
  return static_cast<int64_t>(timeout - elapsed);
}

void NfcPutGet_CleanupConnection(NfcSession *session) {
  NfcServingPeer serving;
  CleanupPutGet(session);
}

namespace {

void CleanupPutGet(NfcSession *session) {
  NfcDebug("%s: Cleaning up putget session information.\n", "NfcPutGet_CleanupConnection");
  NfcFileHandle *file = session->currentFile;
  if (file == nullptr) {
    return;
  }
  // What an unfinished put made is removed as the peer's own work: judged, like its making.
  NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
  if (session->state == NFC_STREAM_RECV_READY || session->state == NFC_STREAM_RECEIVING) {
    NfcFile_Delete(file);
  } else {
    NfcFileCloseBackend(file);
  }
  NfcFile_DestroyHandle(file);
  free(file);
  session->currentFile = nullptr;
}

}  // namespace

void NfcServer_SessionCleanup(NfcSession *session) {
  // However the session ended, its clean-up acts for the peer: within the peer's tree only.
  NfcServingPeer serving;
  NfcDiskJudge judge(session, NFC_ACCESS_READ, NFC_ACCESS_WRITE);
  if (NfcSessionIsFssrvr(session) || session->fssrvr.response != nullptr) {
    NfcDebug("%s: Cleaning up fssrvr session.\n", __func__);
    NfcFssrvrCloseSession(session);
  } else {
    NfcDebug("%s: Cleaning up putget session.\n", __func__);
    CleanupPutGet(session);
  }
  NfcForceState(&session->state, NFC_IDLE);
}

NfcErrorCode NfcContinueSend(NfcSession *session, NfcProgressFunc, void *) {
  NfcServingPeer serving;
  if (!NfcChangeState(&session->state, NFC_STREAM_SENDING)) {
    return NfcSetError(session, NFC_INVALID_REQUEST, __func__, "Illegal state");
  }
  bool finished = false;
  NfcErrorCode code = NfcFileContinueSend(session, nullptr, nullptr, &finished);
  if (finished) {
    CleanupPutGet(session);
    NfcForceState(&session->state, NFC_IDLE);
  }
  return code;
}

NfcErrorCode NfcServer_HandleWrite(NfcSession *session, NfcProgressFunc progress, void *data) {
  // Called by the loop or by a caller's own: either way the thread serves the peer meanwhile.
  NfcServingPeer serving;
  NfcErrorCode code = NfcServerSessionTerminated(session);
  if (code != NFC_SUCCESS) {
    return code;
  }
  switch (session->state) {
    case NFC_STREAM_SEND_READY:
    case NFC_STREAM_SENDING:
      NfcDebug("NfcServer_HandleWrite: Continuing sending file\n");
      code = NfcContinueSend(session, progress, data);
      if (code != NFC_SUCCESS) {
        NfcError("NfcServer_HandleWrite: failed to continue send \n");
      }
      if (session->state == NFC_IDLE) {
        NfcDebug("NfcServer_HandleWrite: Finished sending file\n");
        session->idleStartUs = NfcNowUs();
      }
      return code;
    case NFC_FSSRVR_SENDING:
    case NFC_FSSRVR_RECEIVING:
      if (session->response != nullptr && session->fssrvr.response != nullptr &&
          session->fssrvr.response->state == NFC_FSSRVR_RESPONSE_SCHEDULED) {
        return NfcFssrvrSendResponse(session);
      }
      return NFC_SUCCESS;
    default:
      NfcDebug("No data to write to socket: session not in a writable state");
      return NFC_SUCCESS;
  }
}

NfcErrorCode NfcServerProcessClientMsg(NfcSession *session, bool *quit, NfcProgressFunc progress,
                                       void *data) {
  const char *who = __func__;
  // Called by the loop or by a caller's own: either way the thread serves the peer meanwhile.
  NfcServingPeer serving;
  NfcErrorCode code = NfcServerSessionTerminated(session);
  if (code != NFC_SUCCESS) {
    *quit = true;
    return code;
  }
  *quit = false;
  NfcDebug("%s: Getting message from client\n", who);
  NfcMessage message;
  code = NfcGetMessage(session, &message);
  if (code != NFC_SUCCESS) {
    NfcError("%s: Failed to get message, quitting\n", who);
    // A peer that is gone or out of step cannot be served further.
    *quit = true;
    return code;
  }
  uint32_t type = NfcMessageGetType(&message);
  if (!session->firstMessageHandled) {
    session->firstMessageHandled = true;
    if (session->clientToken[0] != '\0') {
      if (type != NFC_CLIENT_TOKEN ||
          memcmp(message.bytes + 4, session->clientToken, NFC_CLIENT_TOKEN_SIZE) != 0) {
        NfcError("%s: Authenticity of the NFC client could not be verified. Quitting...\n", who);
        *quit = true;
        return NFC_HANDSHAKE_FAILED;
      }
      Log("%s: Authenticity of the NFC client verified. \n", who);
      return NFC_SUCCESS;
    }
    Log("%s: NFC Client authenticity check skipped! \n", who);
  }
  if (NfcSessionIsFssrvr(session)) {
    NfcDebug("%s: Processing a fssrvr message\n", who);
    bool end = false;
    code = NfcFssrvrProcessMsg(session, &message, &end);
    *quit = end;
    return code;
  }
  NfcDebug("%s: Processing a putget(streaming) message\n", who);
  bool reply = false;
  bool keptAfterRefusal = false;
  switch (type) {
    case PUT_FILE:
      NfcDebug("%s: Receving file of type %d\n", who, static_cast<int>(message.bytes[4]));
      code = NfcStartFileReceive(session, &message);
      if (code != NFC_SUCCESS) {
        NfcError("%s: receive failed, quitting\n", who);
        session->digestAttachPending = false;
        NfcPutGet_CleanupConnection(session);
        NfcForceState(&session->state, NFC_IDLE);
        *quit = true;
        reply = true;
      }
      break;
    case GET_FILE:
      NfcDebug("%s: Send file of type %d\n", who, static_cast<int>(message.bytes[4]));
      {
        bool pathRead = false;
        code = NfcStartFileSend(session, &message, progress, data, &pathRead);
        if (code != NFC_SUCCESS) {
          NfcError("%s: failed to process getfile message\n", who);
          NfcPutGet_CleanupConnection(session);
          NfcForceState(&session->state, NFC_IDLE);
          reply = true;
          // A refused get leaves a session that keeps serving in step with its peer when the whole
          // request was read and the connection still stands.
          *quit = session->keepServing == 0 || !pathRead || code == NFC_NETWORK_ERROR ||
                  code == NFC_SESSION_ERROR;
          keptAfterRefusal = !*quit;
        }
        break;
      }
    case NFC_SESSION_COMPLETE:
      NfcDebug("%s: Received session complete\n", who);
      session->connected = false;
      *quit = true;
      break;
    case NFC_RATE_CONTROL:
      NfcProcessRateControl(session, &message);
      break;
    case NFC_FILE_DATA:
      NfcDebug("%s: Received file data \n", who);
      code = NfcContinueReceive(session);
      if (code != NFC_SUCCESS) {
        NfcError("%s: failed to receive file data \n", who);
        NfcPutGet_CleanupConnection(session);
        NfcForceState(&session->state, NFC_IDLE);
        *quit = true;
        reply = true;  // the peer hears that its put failed
      }
      break;
    case NFC_PING:
      NfcDebug("%s: Received ping message\n", who);
      break;
    case NFC_ERROR:
      code = NfcProcessClientError(session, &message);
      *quit = code != NFC_SUCCESS;
      break;
    case NFC_FSSRVR_OPEN:
      NfcDebug("%s: Received fssrvr open message\n", who);
      code = NfcFssrvrOpen(session, &message);
      if (code != NFC_SUCCESS) {
        NfcError("%s: fssrvr failed with NFC error code = %d\n", who, static_cast<int>(code));
        *quit = true;
      }
      break;
    case NFC_PUTFILES_INFO:
    case NFC_GETFILES_INFO:
      NfcDebug(type == NFC_PUTFILES_INFO ? "%s: Got a putfiles info message\n"
                                         : "%s: Got a getfiles info message\n",
               who);
      code = NfcProcessFilesInfoMsg(session, &message);
      if (code != NFC_SUCCESS) {
        NfcError(type == NFC_PUTFILES_INFO ? "%s: Error in putFilesInfo\n"
                                           : "%s: Error in getFilesInfo\n",
                 who);
        *quit = true;
      }
      break;
    case NFC_FILE_DELETE:
    case NFC_FILE_RENAME:
    case NFC_FILE_COPY:
    case NFC_FILE_CREATEDIR: {
      const FileOp &op = kFileOps[type == NFC_FILE_DELETE   ? 0
                                  : type == NFC_FILE_RENAME ? 1
                                  : type == NFC_FILE_COPY   ? 2
                                                            : 3];
      code = NfcProcessFileOpMsg(session, &message, op);
      if (code != NFC_SUCCESS) {
        NfcError("%s: file %s routine failed", who, op.name);
        *quit = true;
      }
      break;
    }
    case NFC_ENUM_DISKEXTS:
      code = NfcProcessEnumDiskExtsMsg(session, &message);
      if (code != NFC_SUCCESS) {
        NfcError("%s: enum disk extents failed", who);
      }
      break;
    default:
      NfcError("%s: unknown/unexpected message %u\n", who, type);
      code = NfcSetError(session, NFC_INVALID_REQUEST, who, "unknown message");
      reply = true;
      *quit = true;
      break;
  }
  if (session->state == NFC_IDLE) {
    session->idleStartUs = NfcNowUs();
  }
  if (reply) {
    NfcErrorCode sent = ErrorReply(session, code);
    if (code == NFC_SUCCESS || keptAfterRefusal) {
      code = sent;
    }
  }
  return code;
}

NfcErrorCode NfcServerServe(NfcSession *session, NfcProgressFunc progress, void *data) {
  const char *who = "NfcServerLoop";
  // What puts of servers that have ended left, whatever their names, is finished as a server
  // starts and then now and then, on a thread of its own: a folder that stalls it stalls no
  // session.
  NfcSweepEndedPutsNowAndThen();
  // By-name work of this thread that no judge covers is refused until the session is over.
  NfcServingPeer serving;
  session->idleStartUs = NfcNowUs();
  bool quit = false;
  NfcErrorCode code = NFC_SUCCESS;
  while (!quit) {
    if (NfcServer_NextTimeout(session) == 0) {
      Warning("%s: Timeout waiting for NFC request\n", who);
      NfcSetError(session, NFC_TIMEOUT, "Server Loop", "Timeout waiting for NFC request");
      NfcError("%s: NfcServerCheckIdleTimeout returned an error: %s \n", who,
               Nfc_ErrCodeName(NFC_TIMEOUT));
      code = NFC_TIMEOUT;
      break;
    }
    int fd = -1;
    code = NfcServer_GetFd(session, &fd);
    if (code != NFC_SUCCESS || fd >= FD_SETSIZE) {
      NfcError("%s: NfcServerWaitForActivity returned an error: %s \n", who,
               Nfc_ErrCodeName(NFC_NETWORK_ERROR));
      code = NFC_NETWORK_ERROR;
      break;
    }
    bool readable = false;
    bool writable = false;
    // Data already decrypted waits in the socket object, not in the kernel.
    if (session->netHandle != nullptr &&
        SSL_Pending(static_cast<NfcNetTcpHandle *>(session->netHandle)->socket) > 0) {
      readable = true;
    } else {
      fd_set reads;
      fd_set writes;
      FD_ZERO(&reads);
      FD_ZERO(&writes);
      FD_SET(fd, &reads);
      bool watchWrite =
          NfcSessionHasDataToSend(session) ||
          ((session->state == NFC_FSSRVR_SENDING || session->state == NFC_FSSRVR_RECEIVING) &&
           session->response != nullptr);
      if (watchWrite) {
        FD_SET(fd, &writes);
      }
      struct timeval timeout = {0, kSelectTimeoutMs * 1000};
      int ready = select(fd + 1, &reads, &writes, nullptr, &timeout);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        NfcError("%s: select failed: %s \n", who, strerror(errno));
        NfcError("%s: NfcServerWaitForActivity returned an error: %s \n", who,
                 Nfc_ErrCodeName(NFC_NETWORK_ERROR));
        code = NFC_NETWORK_ERROR;
        break;
      }
      readable = FD_ISSET(fd, &reads);
      writable = FD_ISSET(fd, &writes);
      if (readable) {
        NfcDebug("NfcServerWaitForActivity: sockFd ready for READ\n");
      }
      if (writable) {
        NfcDebug("NfcServerWaitForActivity: sockFd ready for WRITE\n");
      }
    }
    if (!readable && !writable) {
      code = NfcServerSessionTerminated(session);
      if (code != NFC_SUCCESS) {
        break;
      }
      continue;
    }
    if (readable) {
      NfcServeWork work;
      code = NfcServerProcessClientMsg(session, &quit, progress, data);
      if (NfcIsRealError(code)) {
        NfcError("%s: NfcServer_HandleRead returned an error : %s \n", who, Nfc_ErrCodeName(code));
        break;
      }
    }
    if (writable && !quit) {
      NfcServeWork work;
      code = NfcServer_HandleWrite(session, progress, data);
      if (NfcIsRealError(code)) {
        NfcError("%s: NfcServer_HandleWrite returned an error : %s \n", who, Nfc_ErrCodeName(code));
        break;
      }
    }
  }
  {
    NfcServeWork work;
    NfcServer_SessionCleanup(session);
  }
  return code == NFC_ASYNC ? NFC_SUCCESS : code;
}

NfcErrorCode Nfc_RunServerAndFreeCnx(NfcSession *session, CnxConnection *connection,
                                     NfcProgressFunc progress, void *data) {
  NfcErrorCode code = NfcServerLoop(session, progress, data);
  Cnx_FreeConnection(connection);
  return code;
}
