/*
 * QOR error lookup and texts, and the converters from other modules' error values.
 */
#include "qorError.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aioMgr.h"
#include "crypto.h"
#include "err.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "nbdClient.h"

namespace {

/* The localised text of each row, resolved on first use. The disk library's I/O threads may ask
 * at the same time as the caller's thread, so a slot is filled once with a compare-and-swap. */
std::atomic<char *> qorCachedTexts[QOR_ERROR_TABLE_SIZE];

// The table's last row doubles as the fallback for codes that have no row of their own, so a new
// row has to be inserted before it, never appended after it.
const ErrTableEntry &QorFailRow() {
  return QorErrorTable[QOR_ERROR_TABLE_SIZE - 1];
}

/* The high word of a QorError is a disk-library value when it lies in this range with a known
 * code byte. */
constexpr uint32_t kLastDivuVovTextValue = 16071;

// Shared body of the two public errno converters. The converter argument only labels a log line
// and never affects the result. Zero has no case of its own, so it comes out as QOR_E_FAIL and not
// as QOR_OK. Every call writes the closing log line, whatever the errno.
QorError QorTranslateErrno(const char *converter, int errorNumber) {
  QorError result;
  switch (errorNumber) {
    case EPERM:
    case EACCES:
      result = QOR_E_FILE_ACCESS_ERROR;
      break;
    case ENOENT:
    case ENODEV:
      result = QOR_E_FILE_NOT_FOUND;
      break;
    case ESRCH:
      result = QOR_E_NO_SUCH_PROCESS;
      break;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so it is covered here; a separate case
    // for it would not compile.
    case EAGAIN:
    case EBUSY:
      result = QOR_E_OBJECT_IS_BUSY;
      break;
    case ENOMEM:
      result = QOR_E_OUT_OF_MEMORY;
      break;
    case ELOOP:
      /* Too many levels of symbolic links: the path cannot be resolved. */
      result = QOR_E_FILE_NAME_INVALID;
      break;
    case EEXIST:
      result = QOR_E_FILE_ALREADY_EXISTS;
      break;
    case ENOTDIR:
      result = QOR_E_NOT_A_DIRECTORY;
      break;
    case EISDIR:
      result = QOR_E_NOT_A_FILE;
      break;
    case EINVAL:
    case EMSGSIZE:
      result = QOR_E_INVALID_ARG;
      break;
    case EFBIG:
      result = QOR_E_FILE_TOO_BIG;
      break;
    case ENOSPC:
      result = QOR_E_DISK_FULL;
      break;
    case ENAMETOOLONG:
      result = QOR_E_FILE_NAME_TOO_LONG;
      break;
    case ENOTEMPTY:
      result = QOR_E_DIRECTORY_NOT_EMPTY;
      break;
    // These different causes collapse into one general file error. The extra log line is the one
    // that names the converter the caller went through; the closing line below leaves it out.
    case EIO:
    case ENFILE:
    case EMFILE:
    case EROFS:
    case EMLINK:
    case ENOBUFS:
    case ETIMEDOUT:
      Log("%s: errno = %d\n", converter, errorNumber);
      result = QOR_E_FILE_ERROR;
      break;
    default:
      result = QOR_E_FAIL;
      break;
  }
  Log("Brenmar operation failed with system error: %s (%d), translated to %Ld\n",
      Err_ErrnoToString(errorNumber), errorNumber, static_cast<long long>(result));
  return result;
}

}  // namespace

// Only the low 16 bits take part in the lookup, so a combined code carrying a disk-library value
// in its high word finds the same row as the plain code. The result is never NULL: the two
// functions below dereference it unchecked.
const ErrTableEntry *Qor_FindError(uint64_t code) {
  const ErrTableEntry *row = ErrTable_Lookup(QorErrorTable, static_cast<int64_t>(code & 0xFFFF));
  return row != nullptr ? row : &QorFailRow();
}

const char *Qor_GetErrorName(uint64_t code) {
  return Qor_FindError(code)->name;
}

// The text belongs to the cache or to the table, so the caller must not free it. The slot index is
// the row's distance from the start of the table, which requires that the row lies inside
// QorErrorTable, as the fallback row does. The locale is ignored.
const char *Qor_GetErrorText(uint64_t code, const char * /* locale */) {
  const ErrTableEntry *row = Qor_FindError(code);
  std::atomic<char *> &slot = qorCachedTexts[row - QorErrorTable];
  // The acquire pairs with the release half of the exchange below, so a thread that sees the
  // pointer also sees the characters another thread wrote behind it.
  char *text = slot.load(std::memory_order_acquire);
  if (text != nullptr) {
    return text;
  }
  // Two threads may both get here for the same row and resolve it twice; the exchange below
  // decides whose copy stays.
  char *resolved = Msg_GetStringSafe(row->message);
  // Without a localised text the table's own text is used, minus its message id. Nothing is stored
  // in the slot, so the next call tries to resolve it again.
  if (resolved == nullptr) {
    return ErrTable_StripMsgId(row->message);
  }
  // text is NULL here and serves as the expected value. If the exchange fails, it receives the
  // pointer the other thread stored, which is what the last line returns. The strong form matters:
  // a weak one may fail with the slot still empty, and the function would then return NULL.
  if (slot.compare_exchange_strong(text, resolved, std::memory_order_acq_rel)) {
    return resolved;
  }
  free(resolved); /* another thread stored its copy first */
  return text;
}

// The whole 64-bit value is compared, without the masking done in Qor_FindError. A combined code
// with a disk-library value in its high word therefore gives false; pass the plain code.
bool Qor_IsFileError(uint64_t code) {
  switch (code) {
    case QOR_E_FILE_NOT_FOUND:
    case QOR_E_FILE_ERROR:
    case QOR_E_FILE_READ_ONLY:
    case QOR_E_FILE_ALREADY_EXISTS:
    case QOR_E_FILE_ACCESS_ERROR:
    case QOR_E_FILE_ALREADY_LOCKED:
    case QOR_E_FILE_TOO_BIG:
    case QOR_E_FILE_NAME_INVALID:
    case QOR_E_FILE_NAME_TOO_LONG:
      return true;
    default:
      return false;
  }
}

// Prefers the disk library's more specific text and falls back to the QOR text. Any locale other
// than NULL is refused with NULL. The result is a new string, to be released with
// QorDivuVov_FreeErrorText.
char *QorDivuVov_GetErrorText(QorError error, const char *locale) {
  if (locale != nullptr) {
    return nullptr;
  }
  // The high word is where QorDivuVovTranslateDivuVovError put the disk-library error; it is 0 in
  // a plain QOR code, which then takes the QOR text.
  uint32_t divuVovValue = static_cast<uint32_t>(error >> 32);
  const char *text;
  // The upper bound also sorts out errors with large sub-codes. A system error keeps its errno
  // from bit 16 up, so errno 2 makes the value at least 131072, well above 16071, and the QOR text
  // is used.
  if (divuVovValue >= 1 && divuVovValue <= kLastDivuVovTextValue &&
      (divuVovValue & 0xFF) < DIVUVOV_ERROR_CODE_COUNT) {
    text = DivuVov_Err2MsgString(divuVovValue);
  } else {
    text = Qor_GetErrorText(error & 0xFFFF);
  }
  // The copy is what lets the caller free the result: the source may be a cached text shared by
  // all threads.
  return strdup(ErrTable_StripMsgId(text));
}

void QorDivuVov_FreeErrorText(char *text) {
  free(text);
}

// Packs both views of one failure: the low 32 bits of the disk-library error go into the high
// word, the low 16 bits of its translation into the low word. Lookups by row use the low word, and
// QorDivuVov_GetErrorText tries the high word first. Because the high word is filled even when the
// translation is a success, test the low word for the outcome.
QorError QorDivuVovTranslateDivuVovError(DivuVovError error) {
  return (error & 0xFFFFFFFFull) << 32 | (Qor_TranslateDivuVovError(error) & 0xFFFF);
}

// The low byte selects the case and the bits above it may carry a sub-code, whose position depends
// on that byte. Cases with a sub-code shift it down and pass it to the converter of the module it
// came from. Bits above the lowest 32 are dropped first.
QorError Qor_TranslateDivuVovError(DivuVovError error) {
  uint32_t value = static_cast<uint32_t>(error);
  switch (value & 0xFF) {
    case DIVUVOV_SUCCESS:
    case DIVUVOV_ASYNC:
      return QOR_OK;
    case DIVUVOV_INVAL:
      return QOR_E_DISK_INVAL;
    case DIVUVOV_NOINIT:
      return QOR_E_DISK_NOINIT;
    case DIVUVOV_NOIO:
      return QOR_E_DISK_NOIO;
    case DIVUVOV_PARTIALCHAIN:
      return QOR_E_DISK_PARTIALCHAIN;
    case DIVUVOV_RDONLY:
      return QOR_E_FILE_READ_ONLY;
    // The remaining 24 bits form a nested error, again with its kind in the low byte. An errno of
    // 2 sits in bits 24 to 31 here: 0x02000000 shifted right by 8 is 0x020000, and the next
    // converter shifts by 16 to get 2, which is ENOENT.
    case DIVUVOV_IOMGR:
      return Qor_TranslateIoMgrError(value >> 8);
    // The file result occupies only bits 12 to 15, so it ranges from 0 to 15; for example 0x3000
    // above the code byte gives 3. Bits 8 to 11 are ignored.
    case DIVUVOV_FILEIO:
      return Qor_TranslateFileIOError((value >> 12) & 0xF);
    // The errno fills the upper 16 bits. With 0x1C0000 above the code byte the shift gives 28,
    // ENOSPC on Linux, and the result is QOR_E_DISK_FULL.
    case DIVUVOV_SYSTEM:
      return Qor_TranslateErrno(static_cast<int>(value >> 16));
    // Shifting the unsigned value before the cast fills with zeros, so the sub-code is never
    // negative. The other converters fed from bit 8 rely on the same order.
    case DIVUVOV_CRYPTO:
      return Qor_TranslateCryptoError(static_cast<int>(value >> 8));
    case DIVUVOV_KEYSAFE:
      return Qor_TranslateKeySafeError(static_cast<int>(value >> 8));
    case DIVUVOV_TOOBIGFORFS:
      return QOR_E_FILE_TOO_BIG;
    case DIVUVOV_NOSPACE:
      return QOR_E_DISK_FULL;
    case DIVUVOV_NEEDSREPAIR:
      return QOR_E_DISK_NEEDSREPAIR;
    case DIVUVOV_INVALIDDISK:
      return QOR_E_DISK_INVALIDDISK;
    case DIVUVOV_PERMISSIONS:
    case DIVUVOV_FILENOPERMISSION:
      return QOR_E_FILE_ACCESS_ERROR;
    case DIVUVOV_OUTOFRANGE:
      return QOR_E_DISK_OUTOFRANGE;
    case DIVUVOV_CID_MISMATCH:
      return QOR_E_DISK_CID_MISMATCH;
    case DIVUVOV_CANTSHRINK:
      return QOR_E_DISK_CANTSHRINK;
    case DIVUVOV_INVALIDDEVICE:
      return QOR_E_HOST_DISK_INVALID_VALUE;
    case DIVUVOV_PARTMISMATCH:
      return QOR_E_DISK_PARTMISMATCH;
    case DIVUVOV_UNSUPPORTEDDISKVERSION:
      return QOR_E_DISK_UNSUPPORTEDDISKVERSION;
    case DIVUVOV_OPENPARENT:
      return QOR_E_DISK_OPENPARENT;
    case DIVUVOV_NOTSUPPORTED:
      return QOR_E_DISK_NOTSUPPORTED;
    case DIVUVOV_FILENOTFOUND:
      return QOR_E_FILE_NOT_FOUND;
    case DIVUVOV_NEEDKEY:
      return QOR_E_DISK_NEEDKEY;
    case DIVUVOV_NOKEYOVERRIDE:
      return QOR_E_DISK_NOKEYOVERRIDE;
    case DIVUVOV_NOTENCRYPTED:
      return QOR_E_DISK_NOTENCRYPTED;
    case DIVUVOV_NOKEY:
      return QOR_E_DISK_NOKEY;
    case DIVUVOV_INVALIDPARTITIONTABLE:
      return QOR_E_DISK_INVALIDPARTITIONTABLE;
    case DIVUVOV_NOTNORMAL:
      return QOR_E_DISK_NOTNORMAL;
    case DIVUVOV_NOTENCDESC:
      return QOR_E_DISK_NOTENCDESC;
    case DIVUVOV_CANCELLED:
      return QOR_E_CANCELLED;
    case DIVUVOV_NBD:
      return Qor_TranslateNbdError(static_cast<int>(value >> 8));
    case DIVUVOV_NOTZELT:
      return QOR_E_DISK_NEEDZELT;
    case DIVUVOV_RAWTOOBIG:
      return QOR_E_DISK_RAWTOOBIG;
    case DIVUVOV_FILEEXISTS:
      return QOR_E_FILE_ALREADY_EXISTS;
    case DIVUVOV_TOOMANYOPENFILES:
      return QOR_E_DISK_TOOMANYOPENFILES;
    case DIVUVOV_TOOMANYREDO:
      return QOR_E_DISK_TOOMANYREDO;
    case DIVUVOV_RAWTOOSMALL:
      return QOR_E_DISK_RAWTOOSMALL;
    case DIVUVOV_INVALIDCHAIN:
      return QOR_E_DISK_INVALIDCHAIN;
    case DIVUVOV_THIRDPARTY:
      return Qor_TranslateThirdPartyError(static_cast<int>(value >> 8));
    case DIVUVOV_ENCODING:
      return QOR_E_DISK_ENCODING;
    // The sub-code is passed on as a finished QOR code without translation: 0x1F400 above the code
    // byte gives 500. It may have no table row, in which case lookups use the fallback row.
    case DIVUVOV_PLUGIN:
      return value >> 8;
    case DIVUVOV_NODEVICE:
      return QOR_E_DISK_NODEVICE;
    case DIVUVOV_UNSUPPORTEDDEVICE:
      return QOR_E_DISK_UNSUPPORTEDDEVICE;
    case DIVUVOV_CAPACITY_MISMATCH:
      return QOR_E_DISK_CAPACITY_MISMATCH;
    case DIVUVOV_PARENT_NOTALLOWED:
      return QOR_E_DISK_PARENT_NOTALLOWED;
    case DIVUVOV_ATTACH_ROOTLINK:
      return QOR_E_DISK_ATTACH_ROOTLINK;
    case DIVUVOV_BUSY:
      return QOR_E_OBJECT_IS_BUSY;
    case DIVUVOV_SNAPSHOT:
      // Below 0x100 there are no sub-code bits at all, which stands for a hierarchy that is too
      // deep. Otherwise one sub-code is told apart and the rest become QOR_E_SNAPSHOT_INVAL.
      if (value < 0x100) {
        return QOR_E_SNAPSHOT_HIERARCHY_TOODEEP;
      }
      return (value >> 8) == DIVUVOV_SNAPSHOT_TOOMANY_SNAPSHOTS ? QOR_E_SNAPSHOT_MAXSNAPSHOTS
                                                                : QOR_E_SNAPSHOT_INVAL;
    default:
      return QOR_E_FAIL;
  }
}

// The kind is in the low byte and the sub-code starts at bit 16; bits 8 to 15 are not looked at. A
// value that comes from a disk-library error must already be shifted down by 8.
QorError Qor_TranslateIoMgrError(uint32_t value) {
  switch (value & 0xFF) {
    case AIOMGR_ERROR_SUCCESS:
    case AIOMGR_ERROR_ASYNC:
      return QOR_OK;
    case AIOMGR_ERROR_ERRNO:
      return Qor_TranslateErrno(static_cast<int>(value >> 16));
    case AIOMGR_ERROR_FILEIO:
      return Qor_TranslateFileIOError(value >> 16);
    case AIOMGR_ERROR_SECTORCHECK:
      return QOR_E_HOST_DISK_SECTORSIZE;
    case AIOMGR_ERROR_ENDOFFILE:
      return QOR_E_HOST_FILE_ERROR_EOF;
    default:
      return QOR_E_FAIL;
  }
}

// Results without a case give QOR_E_FAIL. Qor_TranslateSnapshotError relies on this: it takes
// QOR_E_FAIL as the sign that no specific translation exists and puts a file error in its place.
QorError Qor_TranslateFileIOError(uint32_t fileIOResult) {
  switch (fileIOResult) {
    case FILEIO_SUCCESS:
      return QOR_OK;
    case FILEIO_CANCELLED:
      return QOR_E_CANCELLED;
    case FILEIO_OPEN_ERROR_EXIST:
      return QOR_E_FILE_ALREADY_EXISTS;
    case FILEIO_LOCK_FAILED:
      return QOR_E_FILE_ALREADY_LOCKED;
    case FILEIO_READ_ERROR_EOF:
      return QOR_E_HOST_FILE_ERROR_EOF;
    case FILEIO_FILE_NOT_FOUND:
      return QOR_E_FILE_NOT_FOUND;
    case FILEIO_NO_PERMISSION:
      return QOR_E_FILE_ACCESS_ERROR;
    case FILEIO_FILE_NAME_TOO_LONG:
      return QOR_E_FILE_NAME_TOO_LONG;
    case FILEIO_WRITE_ERROR_FBIG:
      return QOR_E_FILE_TOO_BIG;
    // An exhausted disk quota is reported like a full disk.
    case FILEIO_WRITE_ERROR_NOSPC:
    case FILEIO_WRITE_ERROR_DQUOT:
      return QOR_E_DISK_FULL;
    default:
      return QOR_E_FAIL;
  }
}

QorError Qor_TranslateErrno(int errorNumber) {
  return QorTranslateErrno("Qor_TranslateErrno", errorNumber);
}

// Translates exactly as Qor_TranslateErrno does; only the name written to the log for the general
// file errors differs.
QorError Qor_TranslateSystemError(int errorNumber) {
  return QorTranslateErrno("Qor_TranslateSystemError", errorNumber);
}

QorError Qor_TranslateCryptoError(int cryptoError) {
  switch (cryptoError) {
    case CRYPTO_ERROR_SUCCESS:
      return QOR_OK;
    case CRYPTO_ERROR_OPERATION_FAILED:
      return QOR_E_CRYPTO_ERROR;
    case CRYPTO_ERROR_UNKNOWN_ALGORITHM:
      return QOR_E_CRYPTO_UNKNOWN_ALGORITHM;
    case CRYPTO_ERROR_BAD_BUFFER_SIZE:
      return QOR_E_CRYPTO_BAD_BUFFER_SIZE;
    case CRYPTO_ERROR_INVALID_OPERATION:
      return QOR_E_CRYPTO_INVALID_OPERATION;
    case CRYPTO_ERROR_NOMEM:
      return QOR_E_OUT_OF_MEMORY;
    case CRYPTO_ERROR_NEED_PASSWORD:
      return QOR_E_CRYPTO_NEED_PASSWORD;
    case CRYPTO_ERROR_BAD_PASSWORD:
      return QOR_E_CRYPTO_BAD_PASSWORD;
    // QOR_E_FILE_ERROR no longer shows that the failure arose in the crypto module, so the
    // original number is logged before it is lost.
    case CRYPTO_ERROR_IO_ERROR:
      Log("%s: crypto error = %d\n", "Qor_TranslateCryptoError", cryptoError);
      return QOR_E_FILE_ERROR;
    case CRYPTO_ERROR_NAME_NOT_FOUND:
      return QOR_E_CRYPTO_NOT_IN_DICTIONARY;
    case CRYPTO_ERROR_NO_CRYPTO:
      return QOR_E_CRYPTO_NO_CRYPTO;
    default:
      return QOR_E_FAIL;
  }
}

QorError Qor_TranslateKeySafeError(int keySafeError) {
  switch (keySafeError) {
    case KEYSAFE_ERROR_SUCCESS:
      return QOR_OK;
    case KEYSAFE_ERROR_MEM:
      return QOR_E_OUT_OF_MEMORY;
    case KEYSAFE_ERROR_FAILED:
    case KEYSAFE_ERROR_UNKNOWN:
      return QOR_E_CRYPTO_ERROR;
    // A missing key is reported with the same code as a missing password in
    // Qor_TranslateCryptoError, so callers can handle both in one place.
    case KEYSAFE_ERROR_NEED_KEY:
      return QOR_E_CRYPTO_NEED_PASSWORD;
    case KEYSAFE_ERROR_BAD_FORMAT:
      return QOR_E_CRYPTO_BAD_FORMAT;
    case KEYSAFE_ERROR_LOCKED:
      return QOR_E_CRYPTO_LOCKED;
    case KEYSAFE_ERROR_EMPTY:
      return QOR_E_CRYPTO_EMPTY;
    case KEYSAFE_ERROR_IO:
      Log("%s: key safe error = %d\n", "Qor_TranslateKeySafeError", keySafeError);
      return QOR_E_FILE_ERROR;
    case KEYSAFE_ERROR_LOCATOR:
      return QOR_E_CRYPTO_KEYSAFE_LOCATOR;
    case KEYSAFE_ERROR_PARAM:
      return QOR_E_INVALID_ARG;
    default:
      return QOR_E_FAIL;
  }
}

QorError Qor_TranslateNbdError(int nbdError) {
  switch (nbdError) {
    case NBD_ERR_SUCCESS:
      return QOR_OK;
    case NBD_ERR_INVALID_INPUT:
    case NBD_ERR_MALFORMED_NAME:
      return QOR_E_INVALID_ARG;
    case NBD_ERR_INSUFFICIENT_RESOURCES:
      return QOR_E_OUT_OF_MEMORY;
    case NBD_ERR_HANDSHAKE:
      return QOR_E_HOST_NETBLKDEV_HANDSHAKE;
    case NBD_ERR_SOCKET_CREATION:
      return QOR_E_HOST_SOCKET_CREATION_ERROR;
    case NBD_ERR_HOSTNAME_LOOKUP:
      return QOR_E_HOST_SERVER_NOT_FOUND;
    case NBD_ERR_NETWORK_CONNECT:
      return QOR_E_HOST_NETWORK_CONN_REFUSED;
    case NBD_ERR_SOCKET_IO:
    case NBD_ERR_DEVICE_SERVER:
      return QOR_E_HOST_TCP_SOCKET_ERROR;
    case NBD_ERR_LOST_CONNECTION:
      return QOR_E_HOST_TCP_CONN_LOST;
    case NBD_ERR_HASHFILE_VOLUME:
      return QOR_E_HOST_NBD_HASHFILE_VOLUME;
    case NBD_ERR_HASHFILE_INIT:
      return QOR_E_HOST_NBD_HASHFILE_INIT;
    // Three distinct failures share one result here; the log line keeps the number that tells them
    // apart.
    case NBD_ERR_HASHFILE_CREATION:
    case NBD_ERR_HASHFILE_IO:
    case NBD_ERR_WRITE_FAILED:
      Log("%s: received Nbd Error %d\n", "Qor_TranslateNbdError", nbdError);
      return QOR_E_FILE_ERROR;
    default:
      return QOR_E_FAIL;
  }
}

// Callers pass the bare sub-code, already shifted down. Codes 16044 to 16051 have no row, so
// Qor_GetErrorName and Qor_GetErrorText answer with the fallback row for them.
QorError Qor_TranslateThirdPartyError(int thirdPartyError) {
  /* 16044 to 16051: disk-library codes of foreign image formats that the table has no rows for. */
  switch (thirdPartyError) {
    case 0:
      return QOR_OK;
    case 1:
      return 16044;
    // The mapping does not follow numeric order: 2 gives 16046 and 3 gives 16045, and 16047 is not
    // produced. It cannot be replaced by adding an offset.
    case 2:
      return 16046;
    case 3:
      return 16045;
    case 4:
      return QOR_E_OUT_OF_MEMORY;
    case 5:
      return 16048;
    case 6:
      return QOR_E_INVALID_ARG;
    case 7:
      return 16049;
    case 8:
      return 16050;
    case 9:
      return 16051;
    case 10:
      return QOR_E_FILE_ACCESS_ERROR;
    default:
      return QOR_E_FAIL;
  }
}

// Most kinds map directly. Two of them carry another module's error in subCode, which is
// translated first and replaced by a more general snapshot or file code only when that yields
// QOR_E_FAIL.
QorError Qor_TranslateSnapshotError(SnapshotError error) {
  switch (error.kind) {
    case SNAPSHOT_ERROR_SUCCESS:
      return QOR_OK;
    case SNAPSHOT_ERROR_INVAL:
      return QOR_E_SNAPSHOT_INVAL;
    case SNAPSHOT_ERROR_MEM:
      return QOR_E_OUT_OF_MEMORY;
    case SNAPSHOT_ERROR_FILEIO: {
      QorError result = Qor_TranslateFileIOError(error.subCode);
      // QOR_E_FAIL would hide that this was a file problem, so it becomes QOR_E_FILE_ERROR. The
      // raw sub-code is logged because the result no longer contains it.
      if (result == QOR_E_FAIL) {
        Log("%s: file IO error = %d\n", "Qor_TranslateSnapshotError",
            static_cast<int>(error.subCode));
        result = QOR_E_FILE_ERROR;
      }
      return result;
    }
    case SNAPSHOT_ERROR_DUMPER:
      return QOR_E_SNAPSHOT_DUMPER;
    case SNAPSHOT_ERROR_DIVUVOV: {
      QorError result = Qor_TranslateDivuVovError(error.subCode);
      // A specific disk error, such as a missing file, reaches the caller unchanged; only an
      // untranslatable one is reported as a general disk failure of the snapshot.
      return result == QOR_E_FAIL ? QOR_E_SNAPSHOT_DIVUVOV : result;
    }
    case SNAPSHOT_ERROR_DICTIONARY:
      return QOR_E_CANNOT_READ_VM_CONFIG;
    // Both give the file code. QOR_E_SNAPSHOT_NOTFOUND is kept for an unknown snapshot uid,
    // further down.
    case SNAPSHOT_ERROR_NOTFOUND:
    case SNAPSHOT_ERROR_NOTPATH:
      return QOR_E_FILE_NOT_FOUND;
    case SNAPSHOT_ERROR_EXISTS:
      return QOR_E_SNAPSHOT_EXISTS;
    case SNAPSHOT_ERROR_VERSION:
      return QOR_E_SNAPSHOT_VERSION;
    case SNAPSHOT_ERROR_NOPERM:
      return QOR_E_SNAPSHOT_NOPERM;
    case SNAPSHOT_ERROR_CONFIG:
      return QOR_E_SNAPSHOT_CONFIG;
    case SNAPSHOT_ERROR_NOCHANGE:
      return QOR_E_SNAPSHOT_NOCHANGE;
    case SNAPSHOT_ERROR_CHECKPOINT:
      return QOR_E_SNAPSHOT_CHECKPOINT;
    case SNAPSHOT_ERROR_LOCKED:
      return QOR_E_SNAPSHOT_LOCKED;
    case SNAPSHOT_ERROR_INCONSISTENT:
      return QOR_E_SNAPSHOT_INCONSISTENT;
    case SNAPSHOT_ERROR_NAMETOOLONG:
      return QOR_E_SNAPSHOT_NAMETOOLONG;
    case SNAPSHOT_ERROR_BRENMARFILE:
      return QOR_E_SNAPSHOT_QORFILE;
    case SNAPSHOT_ERROR_TEMPLATE:
      return QOR_E_TEMPLATE_VM;
    case SNAPSHOT_ERROR_DISKLOCKED:
      return QOR_E_SNAPSHOT_DISKLOCKED;
    case SNAPSHOT_ERROR_DUPLICATEDISK:
      return QOR_E_SNAPSHOT_DUPLICATEDDISK;
    case SNAPSHOT_ERROR_INDEPDISK:
      return QOR_E_SNAPSHOT_MEMORY_ON_INDEPENDENT_DISK;
    case SNAPSHOT_ERROR_NOSPACE:
      return QOR_E_DISK_FULL;
    case SNAPSHOT_ERROR_MAXSNAPSHOTS:
      return QOR_E_SNAPSHOT_MAXSNAPSHOTS;
    case SNAPSHOT_ERROR_MINFREESPACE:
      return QOR_E_SNAPSHOT_MIN_FREE_SPACE;
    case SNAPSHOT_ERROR_UNKNOWNUID:
      return QOR_E_SNAPSHOT_NOTFOUND;
    case SNAPSHOT_ERROR_INUSE:
      return QOR_E_OBJECT_IS_BUSY;
    case SNAPSHOT_ERROR_RRSUSPEND:
      return QOR_E_SNAPSHOT_RRSUSPEND;
    case SNAPSHOT_ERROR_QUIESCINGERROR:
      return QOR_E_SNAPSHOT_QUIESCING_ERROR;
    case SNAPSHOT_ERROR_NOQUIESCING:
      return QOR_E_SNAPSHOT_QUIESCING_UNAVAILABLE;
    default:
      return QOR_E_FAIL;
  }
}

// The numbers 2, 3, 7 and 10 have no case and give QOR_E_FAIL, like anything outside 0 to 14.
QorError Qor_TranslateRuskError(int ruskError) {
  switch (ruskError) {
    case 0:
      return QOR_OK;
    case 1:
      return QOR_E_FILE_NOT_FOUND;
    case 4:
      return QOR_E_FILE_ALREADY_EXISTS;
    case 5:
    case 6:
      Log("%s: rusk error = %d\n", "Qor_TranslateRuskError", ruskError);
      return QOR_E_FILE_ERROR;
    case 8:
    case 11:
      return QOR_E_FILE_ACCESS_ERROR;
    case 9:
      return QOR_E_FILE_NAME_INVALID;
    case 12:
      return QOR_E_DISK_FULL;
    case 13:
      return QOR_E_NOT_SUPPORTED;
    case 14:
      return QOR_E_FILE_NAME_TOO_LONG;
    default:
      return QOR_E_FAIL;
  }
}

// 0, 1 and 2 all count as success, and the failures listed are negative. Unlisted values give
// QOR_E_GELM, not the QOR_E_FAIL used by most converters here.
QorError Qor_TranslateGelmError(int gelmError) {
  switch (gelmError) {
    case 0:
    case 1:
    case 2:
      return QOR_OK;
    case -65:
      return QOR_E_VM_EXCEEDS_HOST_RESOURCE_LIMIT;
    case -58:
      return QOR_E_CANNOT_READ_VM_CONFIG;
    // These cases are not redundant: without them the three values would reach the default and
    // become QOR_E_GELM.
    case -57:
    case -44:
    case -1:
      return QOR_E_FAIL;
    case -55:
      return QOR_E_FILE_NOT_FOUND;
    case -54:
      return QOR_E_NEED_KEY;
    case -51:
    case -45:
    case -41:
    case -33:
    case -32:
    case -31:
    case -14:
      return QOR_E_VM_NOT_RUNNING;
    case -48:
      return QOR_E_CANCELLED;
    case -46:
      return QOR_E_CANNOT_POWER_ON_VM;
    case -39:
    case -38:
    case -37:
      return QOR_E_FILE_ACCESS_ERROR;
    case -21:
      return QOR_E_OPERATION_ALREADY_IN_PROGRESS;
    case -7:
      return QOR_E_OUT_OF_MEMORY;
    case -6:
      return QOR_E_INVALID_ARG;
    default:
      return QOR_E_GELM;
  }
}

QorError Qor_TranslateConnectError(int connectError) {
  switch (connectError) {
    case 0:
      return QOR_OK;
    case 2:
      return QOR_E_HOST_TCP_SOCKET_ERROR;
    case 4:
      return QOR_E_HOST_USER_PERMISSIONS;
    default:
      return QOR_E_CANNOT_CONNECT_TO_VM;
  }
}

// Recognises a failed login by its English wording, compared with regard to case. A translated or
// reworded message, or NULL, gives QOR_E_GELM.
QorError Qor_TranslateLoginText(const char *text) {
  if (text != nullptr && strstr(text, "Login (username/password) incorrect") != nullptr) {
    return QOR_E_HOST_USER_PERMISSIONS;
  }
  return QOR_E_GELM;
}

// Tries the phrases in order and the first match decides, so moving a rule can change the result
// for texts that contain several phrases. On false neither output is written. Even on true,
// fileName is written only by the rules that extract a name, so the caller should set it to NULL
// beforehand.
bool Qor_TranslateMsgPostError(const char *text, QorError *error, char **fileName) {
  if (text == nullptr || error == nullptr) {
    return false;
  }
  auto has = [text](const char *phrase) { return strstr(text, phrase) != nullptr; };
  auto matched = [error](QorError code) {
    *error = code;
    return true;
  };
  // The name is an extra: the extraction's result is ignored, so a text without a quoted name, or
  // a failed allocation, leaves *fileName NULL and the error code still stands.
  auto matchedWithName = [&](QorError code) {
    if (fileName != nullptr) {
      Qor_GetFileNameFromMsgPostError(text, fileName);
    }
    return matched(code);
  };

  if (has("The configuration file does not specify a guest operating system.")) {
    return matched(QOR_E_NO_GUEST_OS_INSTALLED);
  }
  if (has("Not enough physical memory is available to power on this virtual machine.")) {
    return matched(QOR_E_VM_INSUFFICIENT_HOST_MEMORY);
  }
  /* A full disk is often reported together with its consequence; a later rule names that. */
  bool noFreeBlocks = has("No free data blocks.");
  if (has("This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU")) {
    return matched(QOR_E_VM_NOT_ENOUGH_CPUS);
  }
  if (has("cannot find the virtual disk")) {
    return matchedWithName(QOR_E_FILE_NOT_FOUND);
  }
  // This rule precedes the next one, so a text with both phrases gives the same code but no file
  // name.
  if (has("Device or resource busy")) {
    return matched(QOR_E_FILE_ALREADY_LOCKED);
  }
  if (has("Reason: Failed to lock the file")) {
    return matchedWithName(QOR_E_FILE_ALREADY_LOCKED);
  }
  if (has("Unable to enter Fault Tolerance mode") || has("Unable to enter Record/Replay mode")) {
    return matched(QOR_E_UNABLE_TO_REPLAY_VM);
  }
  if (has("Cannot power on virtual machine: Too many virtual machines.")) {
    return matched(QOR_E_TOO_MANY_VMS);
  }
  // Both phrases are required, since "Busy" alone could occur in unrelated messages. The capital
  // matters, as the comparison regards case.
  if (has("Busy") && has("Failed to initialize swap file")) {
    return matched(QOR_E_FILE_ALREADY_LOCKED);
  }
  if (has("No space left on device")) {
    return matched(QOR_E_DISK_FULL);
  }
  // Reported as a shortage of host memory for the virtual machine, not as QOR_E_OUT_OF_MEMORY,
  // which the other converters use for a failed allocation.
  if (has("Out of memory")) {
    return matched(QOR_E_VM_INSUFFICIENT_HOST_MEMORY);
  }
  if (has("Lock was not free")) {
    return matched(QOR_E_FILE_ALREADY_LOCKED);
  }
  // Reached only when no other phrase matched. A text that also says "cannot find the virtual
  // disk" has already returned QOR_E_FILE_NOT_FOUND; on its own this phrase means a full disk.
  if (noFreeBlocks) {
    return matched(QOR_E_DISK_FULL);
  }
  Log("%s: No translation found for error message \"%s\".\n", "Qor_TranslateMsgPostError", text);
  return false;
}

// Extracts the text between the first two single quotes as a new string, which the caller releases
// with free(). A text without such a name is not an error: the result is QOR_OK with *fileName
// NULL, so callers must test the pointer as well.
QorError Qor_GetFileNameFromMsgPostError(const char *text, char **fileName) {
  if (text == nullptr || fileName == nullptr) {
    Log("%s: QOR_E_INVALID_ARG\n", "Qor_GetFileNameFromMsgPostError");
    return QOR_E_INVALID_ARG;
  }
  *fileName = nullptr;
  const char *open = strchr(text, '\'');
  if (open == nullptr) {
    return QOR_OK;
  }
  const char *close = strchr(open + 1, '\'');
  // An unclosed quote and an empty pair both count as no name, so a returned string has at least
  // one character.
  if (close == nullptr || close == open + 1) {
    return QOR_OK;
  }
  // For 'a.plax' the distance between the quotes gives 6, and 7 bytes are allocated to leave room
  // for the terminator that memcpy does not supply.
  size_t length = static_cast<size_t>(close - (open + 1));
  char *name = static_cast<char *>(malloc(length + 1));
  if (name == nullptr) {
    Log("%s: QOR_E_OUT_OF_MEMORY\n", "Qor_GetFileNameFromMsgPostError");
    return QOR_E_OUT_OF_MEMORY;
  }
  memcpy(name, open + 1, length);
  name[length] = '\0';
  *fileName = name;
  return QOR_OK;
}
