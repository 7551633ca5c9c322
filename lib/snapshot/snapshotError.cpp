/*
 * Snapshot error values: the kinds' texts, the converters from lower layers and the text lookups.
 */
#include "snapshotError.h"

#include <cerrno>

namespace {

// Carries the same kind of message-id prefix as the table rows, so Snapshot_Err2String can strip
// it in the same way.
constexpr char kInvalidText[] = "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error";

/* Takes the result as a plain number: encrypted-file results below 12 include negative values,
 * which are no FileIOResult. */
SnapshotError SnapshotErrorFromFileIOCode(uint32_t result) {
  if (result == FILEIO_SUCCESS) {
    return {SNAPSHOT_ERROR_SUCCESS, 0};
  }
  // A negative result arrives here as a large unsigned number: -1 becomes 4294967295.
  // Snapshot_Err2MsgString finds that beyond FILEIO_ERROR_LAST and answers with the unknown-code
  // text.
  return {SNAPSHOT_ERROR_FILEIO, result};
}

// Joins adjacent string literals, so tag and text must be literals: the row for "MEM" gets an id
// ending in error-MEM, followed by "Out of memory". The kind must equal the row's position,
// because Snapshot_Err2MsgString uses the kind as an index and does not search for it.
#define SNAPSHOT_ROW(kind, tag, text) \
  { kind, tag, "@&!*@*@(msg.snapshot.error-" tag ")" text }

}  // namespace

// clang-format off
const ErrTableEntry SnapshotErrorTable[SNAPSHOT_ERROR_KIND_COUNT] = {
    SNAPSHOT_ROW(0, "SUCCESS", "The operation completed successfully"),
    SNAPSHOT_ROW(1, "INVAL", "One of the parameters is invalid"),
    SNAPSHOT_ROW(2, "MEM", "Out of memory"),
    SNAPSHOT_ROW(3, "FILEIO", "File I/O problem"),
    SNAPSHOT_ROW(4, "DUMPER", "Unable to open the snapshot file"),
    SNAPSHOT_ROW(5, "DIVUVOV", "Disk problem"),
    SNAPSHOT_ROW(6, "DICTIONARY", "Dictionary problem"),
    SNAPSHOT_ROW(7, "NOTFOUND", "A required file was not found"),
    SNAPSHOT_ROW(8, "EXISTS", "A file with that name already exists"),
    SNAPSHOT_ROW(9, "VERSION", "Snapshots are not allowed on this virtual machine"),
    SNAPSHOT_ROW(10, "NOPERM", "Insufficient permissions"),
    SNAPSHOT_ROW(11, "CONFIG", "Configuration file problem"),
    SNAPSHOT_ROW(12, "NOCHANGE", "The state of the virtual machine has not changed since the last snapshot operation"),
    SNAPSHOT_ROW(13, "CHECKPOINT", "Unable to save snapshot file"),
    SNAPSHOT_ROW(14, "LOCKED", "A snapshot operation is already in progress"),
    SNAPSHOT_ROW(15, "INCONSISTENT", "The snapshot files are in an inconsistent state"),
    SNAPSHOT_ROW(16, "NAMETOOLONG", "The filename is too long"),
    SNAPSHOT_ROW(17, "NOTPATH", "The filename is incorrect"),
    SNAPSHOT_ROW(18, "BRENMARFILE", "Cannot snapshot all metadata files"),
    SNAPSHOT_ROW(19, "TEMPLATE", "The virtual machine is a template"),
    SNAPSHOT_ROW(20, "DISKLOCKED", "One or more disks are busy"),
    SNAPSHOT_ROW(21, "DUPLICATEDISK", "One of the disks in this virtual machine is already in use by a virtual machine or by a snapshot"),
    SNAPSHOT_ROW(22, "ENCFILE", "Encrypted file problem"),
    SNAPSHOT_ROW(23, "CRYPTO", "Encryption libraries problem"),
    SNAPSHOT_ROW(24, "SHADOWCORRUPT", "The cached copy of this virtual machine has been corrupted"),
    SNAPSHOT_ROW(25, "MASTERCORRUPT", "The master copy of this virtual machine has been corrupted"),
    SNAPSHOT_ROW(26, "SESSCONFLICT", "This virtual machine is already in use in another session"),
    SNAPSHOT_ROW(27, "SYNCINPROGRESS", "This virtual machine is partially synchronized from an earlier session. To avoid corruption of this virtual machine, return to the earlier session and finish the synchronization process"),
    SNAPSHOT_ROW(28, "SHADOWWRITE", "Unable to write to the cached copy of this virtual machine"),
    SNAPSHOT_ROW(29, "MASTERWRITE", "Unable to write to the master copy of this virtual machine"),
    SNAPSHOT_ROW(30, "CACHECONFLICT", "This virtual machine has a cache conflict"),
    SNAPSHOT_ROW(31, "SESSIONLOST", "The current session of this virtual machine has been deleted. All data in this session has been lost"),
    SNAPSHOT_ROW(32, "MASTERMISSING", "The master copy of this virtual machine cannot be found"),
    SNAPSHOT_ROW(33, "INDEPDISK", "This operation is not allowed on VMs with independent disks"),
    SNAPSHOT_ROW(34, "NOSPACE", "There is not enough available storage space to complete the requested operation"),
    SNAPSHOT_ROW(35, "MAXSNAPSHOTS", "Exceeded the maximum number of permitted snapshots"),
    SNAPSHOT_ROW(36, "MINFREESPACE", "Available free space is less than configured minimum free space"),
    SNAPSHOT_ROW(37, "UNKNOWNUID", "The specified snapshot does not exist"),
    SNAPSHOT_ROW(38, "INUSE", "The specified file or replay session is in use"),
    SNAPSHOT_ROW(39, "RRSUSPEND", "Snapshots are not allowed on virtual machines that are suspended while recording or replaying"),
    SNAPSHOT_ROW(40, "QUIESCINGERROR", "Failed to quiesce the virtual machine"),
    SNAPSHOT_ROW(41, "NOTREVERTABLE", "The specified snapshot is not revertable"),
    SNAPSHOT_ROW(42, "UNCOMMITTED", "The snapshot tree is in an uncommitted state"),
    SNAPSHOT_ROW(43, "NOQUIESCING", "Quiesced snapshots are not supported by the virtual machine"),
    SNAPSHOT_ROW(44, "NONVRAM", "No NVRAM in this snapshot"),
};
// clang-format on

SnapshotError SnapshotErrorFromFileIO(FileIOResult result) {
  return SnapshotErrorFromFileIOCode(static_cast<uint32_t>(result));
}

// Encrypted-file results share their lower range with FileIO, and ENCFILE_ERROR_BAD_MAGIC, which
// is 12, is the first code of their own. So 11 becomes a FILEIO error with subcode 11, while 12
// becomes an ENCFILE error with subcode 12. The comparison is signed, which sends negative results
// to the FileIO side as well.
SnapshotError SnapshotErrorFromEncFile(EncFileResult result) {
  if (result < ENCFILE_ERROR_BAD_MAGIC) {
    return SnapshotErrorFromFileIOCode(static_cast<uint32_t>(result));
  }
  return {SNAPSHOT_ERROR_ENCFILE, static_cast<uint32_t>(result)};
}

// The lowest byte alone decides between success and failure, while the low 32 bits are kept as the
// subcode in both cases. 0x0205 is a DIVUVOV error with subcode 0x0205; 0x0200 is a success that
// still carries 0x0200. Test a converted value by its kind, not by a subcode of 0.
SnapshotError SnapshotErrorFromDivuVov(DivuVovError error) {
  uint32_t lowWord = static_cast<uint32_t>(error);
  if ((lowWord & 0xFF) != 0) {
    return {SNAPSHOT_ERROR_DIVUVOV, lowWord};
  }
  return {SNAPSHOT_ERROR_SUCCESS, lowWord};
}

// For use after a call has failed: no branch returns success, not even for 0.
SnapshotError SnapshotErrorFromErrno(int errorNumber) {
  switch (errorNumber) {
    case EPERM:
    case EACCES:
    case EROFS:
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_NO_PERMISSION};
    case ENOENT:
      // This is the FILEIO kind with a not-found subcode, not the NOTFOUND kind that
      // SnapshotGetFileData and SnapshotGetDictData return, so a test on the kind alone tells the
      // two apart.
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NOT_FOUND};
    case ENAMETOOLONG:
      return {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NAME_TOO_LONG};
    default:
      return {SNAPSHOT_ERROR_NOPERM, 0};
  }
}

// The text for a file, disk or encrypted-file error comes from the layer that the subcode belongs
// to; the other kinds take theirs from the table and ignore the subcode. The result still carries
// its message id.
const char *Snapshot_Err2MsgString(SnapshotError error) {
  // This test guards the table access in the default branch. The table's rows run from 0 to 44, so
  // a kind of 45 gets the invalid text instead of reading past the end.
  if (error.kind >= SNAPSHOT_ERROR_KIND_COUNT) {
    return kInvalidText;
  }
  switch (error.kind) {
    case SNAPSHOT_ERROR_FILEIO:
      /* FileIO has no text for its end marker and panics on it; any code from there on gets
       * FileIO's unknown-code text. */
      return FileIO_MsgError(static_cast<FileIOResult>(
          error.subCode < FILEIO_ERROR_LAST ? error.subCode : FILEIO_ERROR_LAST + 1));
    case SNAPSHOT_ERROR_DIVUVOV:
      return DivuVov_Err2MsgString(error.subCode);
    case SNAPSHOT_ERROR_ENCFILE:
      // The cast undoes the one in SnapshotErrorFromEncFile, so the layer sees its own result code
      // again.
      return EncFile_MsgError(static_cast<int>(error.subCode));
    default:
      return SnapshotErrorTable[error.kind].message;
  }
}

// The same text without its message id, as the log lines of the snapshot code use it. Take
// Snapshot_Err2MsgString where the id is still needed.
const char *Snapshot_Err2String(SnapshotError error) {
  return ErrTable_StripMsgId(Snapshot_Err2MsgString(error));
}
