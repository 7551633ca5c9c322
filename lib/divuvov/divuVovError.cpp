/*
 * Disk library error values: the code table, the builders from lower layers' errors and the texts.
 */
#include "divuVovError.h"

#include <zlib.h>

#include <cerrno>

#include "changeTracker.h"
#include "crypto.h"
#include "err.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "nbdClient.h"
#include "qorError.h"

// clang-format off
const ErrTableEntry DivuVovErrorTable[DIVUVOV_ERROR_CODE_COUNT] = {
    {DIVUVOV_SUCCESS, "SUCCESS", "@&!*@*@(msg.divuvov.SUCCESS)" "The operation completed successfully"},
    {DIVUVOV_INVAL, "INVAL", "@&!*@*@(msg.divuvov.INVAL)" "One of the parameters supplied is invalid"},
    {DIVUVOV_NOINIT, "NOINIT", "@&!*@*@(msg.divuvov.NOINIT)" "The disk library has not been initialized"},
    {DIVUVOV_ASYNC, "ASYNC", "@&!*@*@(msg.divuvov.ASYNC)" "Operation completes asynchronously"},
    {DIVUVOV_NOIO, "NOIO", "@&!*@*@(msg.divuvov.NOIO)" "The called function requires the virtual disk to be opened for I/O"},
    {DIVUVOV_PARTIALCHAIN, "PARTIALCHAIN", "@&!*@*@(msg.divuvov.PARTIALCHAIN)" "The called function cannot be performed on partial chains. Open the parent virtual disk"},
    {DIVUVOV_RDONLY, "RDONLY", "@&!*@*@(msg.divuvov.RDONLY)" "The function was called on a virtual disk that is opened as read-only, but it requires write access to the virtual disk"},
    {DIVUVOV_IOMGR, "IOMGR", "@&!*@*@(msg.divuvov.IOMGR)" "XXX I/O Manager error should follow"},
    {DIVUVOV_FILEIO, "FILEIO", "@&!*@*@(msg.divuvov.FILEIO)" "XXX File Library error should follow"},
    {DIVUVOV_SYSTEM, "SYSTEM", "@&!*@*@(msg.divuvov.SYSTEM)" "XXX System error should follow"},
    {DIVUVOV_CRYPTO, "CRYPTO", "@&!*@*@(msg.divuvov.CRYPTO)" "XXX Crypto error should follow"},
    {DIVUVOV_KEYSAFE, "KEYSAFE", "@&!*@*@(msg.divuvov.KEYSAFE)" "XXX Key safe error should follow"},
    {DIVUVOV_TOOBIGFORFS, "TOOBIGFORFS", "@&!*@*@(msg.divuvov.TOOBIGFORFS)" "The destination file system does not support large files"},
    {DIVUVOV_NOSPACE, "NOSPACE", "@&!*@*@(msg.divuvov.NOSPACE)" "There is not enough space on the file system for the selected operation"},
    {DIVUVOV_NEEDSREPAIR, "NEEDSREPAIR", "@&!*@*@(msg.divuvov.NEEDSREPAIR)" "The specified virtual disk needs repair"},
    {DIVUVOV_INVALIDDISK, "INVALIDDISK", "@&!*@*@(msg.divuvov.INVALIDDISK)" "The file specified is not a virtual disk"},
    {DIVUVOV_PERMISSIONS, "PERMISSIONS", "@&!*@*@(msg.divuvov.PERMISSIONS)" "You have requested access to an area of the virtual disk that is prohibited"},
    {DIVUVOV_OUTOFRANGE, "OUTOFRANGE", "@&!*@*@(msg.divuvov.OUTOFRANGE)" "You have requested access to an area of the virtual disk that is out of bounds"},
    {DIVUVOV_CID_MISMATCH, "CID_MISMATCH", "@&!*@*@(msg.divuvov.CID_MISMATCH)" "The parent virtual disk has been modified since the child was created. The content ID of the parent virtual disk does not match the corresponding parent content ID in the child"},
    {DIVUVOV_CANTSHRINK, "CANTSHRINK", "@&!*@*@(msg.divuvov.CANTSHRINK)" "The specified virtual disk cannot be shrunk because it is not the parent disk"},
    {DIVUVOV_INVALIDDEVICE, "INVALIDDEVICE", "@&!*@*@(msg.divuvov.INVALIDDEVICE)" "The specified device is not a valid physical disk device"},
    {DIVUVOV_PARTMISMATCH, "PARTMISMATCH", "@&!*@*@(msg.divuvov.PARTMISMATCH)" "The partition table on the physical disk has changed since the disk was created. Remove the physical disk from the virtual machine, then add it again"},
    {DIVUVOV_UNSUPPORTEDDISKVERSION, "UNSUPPORTEDDISKVERSION", "@&!*@*@(msg.divuvov.UNSUPPORTEDDISKVERSION)" "The version of the virtual disk is newer than the version supported by this program"},
    {DIVUVOV_OPENPARENT, "OPENPARENT", "@&!*@*@(msg.divuvov.OPENPARENT)" "The parent of this virtual disk could not be opened"},
    {DIVUVOV_NOTSUPPORTED, "NOTSUPPORTED", "@&!*@*@(msg.divuvov.NOTSUPPORTED)" "The specified feature is not supported by this version"},
    {DIVUVOV_FILENOTFOUND, "FILENOTFOUND", "@&!*@*@(msg.divuvov.FILENOTFOUND)" "The system cannot find the file specified"},
    {DIVUVOV_NEEDKEY, "NEEDKEY", "@&!*@*@(msg.divuvov.NEEDKEY)" "Cannot decrypt disk because key or password is incorrect"},
    {DIVUVOV_NOKEYOVERRIDE, "NOKEYOVERRIDE", "@&!*@*@(msg.divuvov.NOKEYOVERRIDE)" "Will not create an unencrypted child of an encrypted disk without explicit request"},
    {DIVUVOV_NOTENCRYPTED, "NOTENCRYPTED", "@&!*@*@(msg.divuvov.NOTENCRYPTED)" "Not an encrypted disk"},
    {DIVUVOV_NOKEY, "NOKEY", "@&!*@*@(msg.divuvov.NOKEY)" "No keys supplied for encrypting the disk"},
    {DIVUVOV_INVALIDPARTITIONTABLE, "INVALIDPARTITIONTABLE", "@&!*@*@(msg.divuvov.INVALIDPARTITIONTABLE)" "The partition table is invalid"},
    {DIVUVOV_NOTNORMAL, "NOTNORMAL", "@&!*@*@(msg.divuvov.NOTNORMAL)" "Only sparse extents with embedded descriptors may be encrypted"},
    {DIVUVOV_NOTENCDESC, "NOTENCDESC", "@&!*@*@(msg.divuvov.NOTENCDESC)" "Not an encrypted descriptor file"},
    {DIVUVOV_CANCELLED, "CANCELLED", "@&!*@*@(msg.divuvov.CANCELLED)" "Operation was canceled"},
    {DIVUVOV_NBD, "NBD", "@&!*@*@(msg.divuvov.NBD)" "XXX Network block device error should follow"},
    {DIVUVOV_NOTZELT, "NOTZELT", "@&!*@*@(msg.divuvov.NOTZELT)" "File system is not ZELT"},
    {DIVUVOV_BLKLSTDEPRECATED, "BLKLSTDEPRECATED", "@&!*@*@(msg.divuvov.BLKLSTDEPRECATED)" "Block list server error should follow"},
    {DIVUVOV_RAWTOOBIG, "RAWTOOBIG", "@&!*@*@(msg.divuvov.RAWTOOBIG)" "The physical disk is too big. The maximum size allowed is 2TB"},
    {DIVUVOV_FILENOPERMISSION, "FILENOPERMISSION", "@&!*@*@(msg.divuvov.FILENOPERMISSION)" "Insufficient permission to access file"},
    {DIVUVOV_FILEEXISTS, "FILEEXISTS", "@&!*@*@(msg.divuvov.FILEEXISTS)" "The file already exists"},
    {DIVUVOV_TOOMANYOPENFILES, "TOOMANYOPENFILES", "@&!*@*@(msg.divuvov.TOOMANYOPENFILES)" "Reached the host's limit for open files"},
    {DIVUVOV_TOOMANYREDO, "TOOMANYREDO", "@&!*@*@(msg.divuvov.TOOMANYREDO)" "Too many levels of redo logs"},
    {DIVUVOV_RAWTOOSMALL, "RAWTOOSMALL", "@&!*@*@(msg.divuvov.RAWTOOSMALL)" "The physical disk is too small"},
    {DIVUVOV_INVALIDCHAIN, "INVALIDCHAIN", "@&!*@*@(msg.divuvov.INVALIDCHAIN)" "Invalid disk chain: cannot mix ORN & hosted style disks in the same chain"},
    {DIVUVOV_THIRDPARTY, "THIRDPARTY", "@&!*@*@(msg.divuvov.THIRDPARTY)" "Third Party Image error description should follow"},
    {DIVUVOV_NAMETOOLONG, "NAMETOOLONG", "@&!*@*@(msg.divuvov.NAMETOOLONG)" "The filename is too long."},
    {DIVUVOV_CMPRDONLY, "CMPRDONLY", "@&!*@*@(msg.divuvov.CMPRDONLY)" "Cannot open the compressed disk for writing"},
    {DIVUVOV_CANTCMP, "CANTCMP", "@&!*@*@(msg.divuvov.CANTCMP)" "Cannot compress this type of disk"},
    {DIVUVOV_CMPUNSUP, "CMPUNSUP", "@&!*@*@(msg.divuvov.CMPUNSUP)" "Unsupported compression algorithm"},
    {DIVUVOV_INVALIDMULTIWRITER, "INVALIDMULTIWRITER", "@&!*@*@(msg.divuvov.INVALIDMULTIWRITER)" "Thin/TBZ/Sparse disks cannot be opened in multiwriter mode."},
    {DIVUVOV_GENFILE, "GENFILE", "@&!*@*@(msg.divuvov.GENFILE)" "Genfile error."},
    {DIVUVOV_INVCHILDGEN, "INVCHILDGEN", "@&!*@*@(msg.divuvov.INVCHILDGEN)" "Parent generation disk has been modified."},
    {DIVUVOV_INVGENATTACH, "INVGENATTACH", "@&!*@*@(msg.divuvov.INVGENATTACH)" "Trying to open or attach invalid genlink chain."},
    {DIVUVOV_INVGENCREATE, "INVGENCREATE", "@&!*@*@(msg.divuvov.INVGENCREATE)" "Unsupported number of genlinks in the chain."},
    {DIVUVOV_INVGENCREATEOPENCHAIN, "INVGENCREATEOPENCHAIN", "@&!*@*@(msg.divuvov.INVGENCREATEOPENCHAIN)" "Genlinks can be created only by opening the complete chain"},
    {DIVUVOV_UPDATEGEN, "UPDATEGEN", "@&!*@*@(msg.divuvov.UPDATEGEN)" "Generation update error."},
    {DIVUVOV_ZLIB, "ZLIB", "@&!*@*@(msg.divuvov.ZLIB)" "XXX zlib error should follow"},
    {DIVUVOV_UNSUPPORTEDFEATURE, "UNSUPPORTEDFEATURE", "@&!*@*@(msg.divuvov.UNSUPPORTEDFEATURE)" "The virtual disk requires a feature not supported by this program"},
    {DIVUVOV_NOPERMISSION, "NOPERMISSION", "@&!*@*@(msg.divuvov.NOPERMISSION)" "Insufficient permission to perform this operation."},
    {DIVUVOV_MARKEDASNODELETE, "MARKEDASNODELETE", "@&!*@*@(msg.divuvov.MARKEDASNODELETE)" "The disk cannot be deleted."},
    {DIVUVOV_CHANGETRACK, "CHANGETRACK", "@&!*@*@(msg.divuvov.CHANGETRACK)" "Change tracking error should follow."},
    {DIVUVOV_ENCODING, "ENCODING", "@&!*@*@(msg.divuvov.ENCODING)" "Disk encoding error"},
    {DIVUVOV_PLUGIN, "PLUGIN", "@&!*@*@(msg.divuvov.PLUGIN)" "Plug-in error should follow"},
    {DIVUVOV_NODEVICE, "NODEVICE", "@&!*@*@(msg.divuvov.NODEVICE)" "The device does not exist"},
    {DIVUVOV_UNSUPPORTEDDEVICE, "UNSUPPORTEDDEVICE", "@&!*@*@(msg.divuvov.UNSUPPORTEDDEVICE)" "The operation is not supported on this type of device"},
    {DIVUVOV_FALLBACK, "FALLBACK", "@&!*@*@(msg.divuvov.FALLBACK)" "The operation needs to fall back to an alternate path,"},
    {DIVUVOV_DIGEST, "DIGEST", "@&!*@*@(msg.divuvov.DIGEST)" "A digest operation has failed."},
    {DIVUVOV_CAPACITY_MISMATCH, "CAPACITY_MISMATCH", "@&!*@*@(msg.divuvov.CAPACITY_MISMATCH)" "The capacity of the parent virtual disk and the capacity of the child disk are different"},
    {DIVUVOV_PARENT_NOTALLOWED, "PARENT_NOTALLOWED", "@&!*@*@(msg.divuvov.PARENT_NOTALLOWED)" "Disk type cannot be allowed as parent"},
    {DIVUVOV_ATTACH_ROOTLINK, "ATTACH_ROOTLINK", "@&!*@*@(msg.divuvov.ATTACH_ROOTLINK)" "Both parent and child virtual disks are root links"},
    {DIVUVOV_OPENRDONLY, "OPENRDONLY", "@&!*@*@(msg.divuvov.OPENRDONLY)" "Cannot open the disk for writing"},
    {DIVUVOV_BUSY, "BUSY", "@&!*@*@(msg.divuvov.BUSY)" "Insufficient resources to execute the operation at this time"},
    {DIVUVOV_SNAPSHOT, "SNAPSHOT", "@&!*@*@(msg.divuvov.SNAPSHOT)" "Snapshot error to follow"},
    {DIVUVOV_RAWDISKINUSE, "RAWDISKINUSE", "@&!*@*@(msg.divuvov.RAWDISKINUSE)" "The physical disk is already in use"},
    {DIVUVOV_WRONLY, "WRONLY", "@&!*@*@(msg.divuvov.WRONLY)" "The function was called on a virtual disk that is opened as write-only, but it requires read access to the virtual disk"},
    {DIVUVOV_OBJLIB, "OBJLIB", "@&!*@*@(msg.divuvov.OBJLIB)" "Object library error"},
    {DIVUVOV_OBJ_HOSTEDIO_REQUIRED, "OBJ_HOSTEDIO_REQUIRED", "@&!*@*@(msg.divuvov.OBJ_HOSTEDIO_REQUIRED)" "Object type requires hosted I/O"},
};
// clang-format on

const ErrTableEntry DivuVovThirdPartyErrorTable[DIVUVOV_THIRDPARTY_ERROR_COUNT] = {
    {0, nullptr, "The operation completed successfully"},
    {1, nullptr, "This functionality is not implemented"},
    {2, nullptr, "The library is not initialized"},
    {3, nullptr, "A required DLL could not be loaded"},
    {4, nullptr, "Could not allocate memory"},
    {5, nullptr, "A required API was not found"},
    {6, nullptr, "Invalid input"},
    {7, nullptr, "The source computer has more than one disk"},
    {8, nullptr, "Unable to create disk partition layout"},
    {9, nullptr, "A character set specific error occurred"},
    {10, nullptr, "Cannot write to the thirdparty image"},
    {11, nullptr, "A system call failed:"},
    {12, nullptr, "A library function call on thirdparty extent failed:"},
    {13, nullptr, "Could not determine DLL version"},
};

// Rows are found by position, not by searching the code column: DivuVov_SnapshotErr2String uses
// the subcode as the array index. A new row therefore has to sit at the index equal to its code,
// and the size 3 goes together with the 0x300 bound in that function.
const ErrTableEntry DivuVovSnapshotErrorTable[3] = {
    {DIVUVOV_SNAPSHOT_TOOMANY_LEVELS, "TOOMANY_LEVELS",
     "@&!*@*@(msg.divuvovSnapshot.TOOMANY_LEVELS)"
     "The number of snapshot levels has exceeded supported limits"},
    {DIVUVOV_SNAPSHOT_TOOMANY_SNAPSHOTS, "TOOMANY_SNAPSHOTS",
     "@&!*@*@(msg.divuvovSnapshot.TOOMANY_SNAPSHOTS)"
     "The number of snapshots for this file has exceeded supported limits"},
    {DIVUVOV_SNAPSHOT_LAST, "LAST", "@&!*@*@(msg.divuvovSnapshot.LAST)Invalid snapshot error"},
};

namespace {

// Builds the layout the rest of the code relies on: the code in bits 0..7, a 24-bit detail in bits
// 8..31 and the extra value in bits 32..63. Callers shift the detail into lowWord themselves,
// because its position differs by code.
DivuVovError DivuVovPack(uint32_t lowWord, uint32_t extra) {
  // Both halves are widened before the shift; shifting a 32-bit value by 32 would be undefined. A
  // lowWord of 0x305 with an extra of 7 gives 0x0000000700000305.
  return uint64_t{lowWord} | uint64_t{extra} << 32;
}

// Keeps bits 0..31, which in a DivuVovError hold the code and the detail. It is applied to lower
// layers' 64-bit values as well, where those bits have that layer's own meaning.
uint32_t LowWord(uint64_t value) {
  return static_cast<uint32_t>(value);
}

// Keeps bits 32..63. When an AIO error is repacked, this half is carried over unchanged as the
// extra value.
uint32_t HighWord(uint64_t value) {
  return static_cast<uint32_t>(value >> 32);
}

/* Bits 16..47 of a lower layer's value: the detail of AIO and storage-object errors. */
uint32_t Detail32(uint64_t value) {
  // The cast drops what lies above bit 47 of the source. For example 0x00000000001C0003 shifted by
  // 16 leaves 0x1C, so the detail is 28.
  return static_cast<uint32_t>(value >> 16);
}

// The cast to a signed type before the shift is what restores negative results. Z_DATA_ERROR,
// which is -3, is stored as 0xFFFFFD in bits 8..31, and the arithmetic shift right by 8 copies the
// sign bit down and yields -3 again. The code in the low byte is shifted out.
const char *DivuVovZlibText(uint32_t lowWord) {
  /* Bits 8..31 hold the zlib result as a 24-bit two's complement number. */
  int zlibResult = static_cast<int32_t>(lowWord) >> 8;
  /* zError indexes its own table: hand it only results zlib defines. */
  if (zlibResult < Z_VERSION_ERROR || zlibResult > Z_NEED_DICT) {
    // Outside the range -6 to 2 the caller gets the table's general zlib text instead of an index
    // beyond zlib's own array.
    return DivuVovErrorTable[DIVUVOV_ZLIB].message;
  }
  // This is a static string owned by zlib: it must not be freed, and it has no message id in front
  // of it, unlike the table text above.
  return zError(zlibResult);
}

}  // namespace

/* [[gnu::hot]]: on the synchronous disk read path (why: lib/divuvov/diskIO.cpp, CountUp). */
[[gnu::hot]] DivuVovError DivuVov_MakeError(uint32_t code, uint32_t detail, uint32_t extra) {
  // Codes that stand for a lower layer are sent to that layer's builder, so the code that comes
  // out may differ from the one passed in. DIVUVOV_SYSTEM with ENOENT as detail returns
  // DIVUVOV_FILENOTFOUND, and with a detail of 0 it returns 0. Callers should test the returned
  // value and not assume their own code is in it.
  switch (code) {
    case DIVUVOV_IOMGR:
      // An AIO error is 64 bits wide, so the caller passes it in two halves: detail is the low
      // word and extra the high word. They are joined again here before its class is examined.
      return DivuVov_MakeErrorFromAIOMgr(uint64_t{detail} | uint64_t{extra} << 32);
    case DIVUVOV_FILEIO:
      // The extra value is dropped. With FILEIO_ERROR as detail the result also depends on the
      // current errno, so nothing that can change errno may run between the failed call and this
      // one.
      return DivuVov_MakeErrorFromFileIO(detail);
    case DIVUVOV_SYSTEM:
      // The detail is taken as an errno value and extra is dropped, since the errno builder fills
      // the high word itself.
      return DivuVov_MakeErrorFromErrno(detail);
    case DIVUVOV_NBD:
      // Just 24 bits are left for the detail above the code byte, and the mask makes that limit
      // visible. A negative code such as -5 is stored as 0xFFFFFB.
      return DivuVovPack(DIVUVOV_NBD | (detail & 0xFFFFFF) << 8, extra);
    case DIVUVOV_OBJLIB:
      // Split in the same way as an AIO error: low half in detail, high half in extra.
      return DivuVov_MakeErrorFromObjLib(uint64_t{detail} | uint64_t{extra} << 32);
    default:
      // The common path, which plain values such as success and ASYNC take too. The code has to
      // fit in 8 bits or it would run into the detail, and the top 8 bits of detail are lost in
      // the shift. A detail of 2 adds 0x200 to the code.
      return DivuVovPack(code | detail << 8, extra);
  }
}

// Errno values that have a matching library code are translated to it, so callers can test for
// "not found" or "no space" without caring which layer failed. In every failing case the errno is
// kept in the high word.
DivuVovError DivuVov_MakeErrorFromErrno(uint32_t errorNumber) {
  switch (errorNumber) {
    case 0:
      return 0;
    case ENOENT:
      return DivuVovPack(DIVUVOV_FILENOTFOUND, errorNumber);
    case EACCES:
      return DivuVovPack(DIVUVOV_FILENOPERMISSION, errorNumber);
    case EEXIST:
      return DivuVovPack(DIVUVOV_FILEEXISTS, errorNumber);
    case EMFILE:
      return DivuVovPack(DIVUVOV_TOOMANYOPENFILES, errorNumber);
    case ENOSPC:
      return DivuVovPack(DIVUVOV_NOSPACE, errorNumber);
    case ENAMETOOLONG:
      return DivuVovPack(DIVUVOV_NAMETOOLONG, errorNumber);
    default:
      // For this code the errno sits in bits 16..31, not in bits 8 and up, and
      // DivuVov_Err2MsgString reads it back from there. An errno of 5 adds 0x50000 to the code.
      // The low word has room for 16 bits of it; the high word holds the full value.
      return DivuVovPack(DIVUVOV_SYSTEM | errorNumber << 16, errorNumber);
  }
}

// Results with a matching library code are translated, and the general FILEIO_ERROR is resolved
// through errno. The original result goes into the high word, except where the errno builder takes
// over and stores the errno instead.
DivuVovError DivuVov_MakeErrorFromFileIO(uint32_t fileIOResult) {
  switch (fileIOResult) {
    case FILEIO_SUCCESS:
      return 0;
    case FILEIO_ERROR: {
      // errno is copied before anything else is called, as a later library call could overwrite
      // it. It is the calling thread's errno, so the conversion belongs on the thread where the
      // file operation failed.
      int error = errno;
      if (error != 0) {
        // Going through the errno builder gives the more exact code: a write that failed with
        // ENOSPC becomes DIVUVOV_NOSPACE instead of a general file error.
        return DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(error));
      }
      break; /* the errno was lost: still a failure */
    }
    case FILEIO_OPEN_ERROR_EXIST:
      return DivuVovPack(DIVUVOV_FILEEXISTS, fileIOResult);
    case FILEIO_FILE_NOT_FOUND:
      return DivuVovPack(DIVUVOV_FILENOTFOUND, fileIOResult);
    case FILEIO_NO_PERMISSION:
      return DivuVovPack(DIVUVOV_FILENOPERMISSION, fileIOResult);
    case FILEIO_FILE_NAME_TOO_LONG:
      return DivuVovPack(DIVUVOV_NAMETOOLONG, fileIOResult);
    default:
      break;
  }
  // Reached by results without a code of their own and by FILEIO_ERROR with an errno of 0. The
  // result starts at bit 12, leaving bits 8..11 clear, and the text lookup reads the four bits
  // 12..15. A result of 5 adds 0x5000.
  return DivuVovPack(DIVUVOV_FILEIO | fileIOResult << 12, fileIOResult);
}

// An AIO error can wrap an errno or a FileIO result. Those are unwrapped and translated by their
// own builders, so the same cause gives the same library code whichever path the I/O took.
DivuVovError DivuVov_MakeErrorFromAIOMgr(AIOMgrError aioError) {
  switch (AIOMgr_ErrorClass(aioError)) {
    case AIOMGR_ERROR_SUCCESS:
      return 0;
    case AIOMGR_ERROR_ERRNO:
      return DivuVov_MakeErrorFromErrno(Detail32(aioError));
    case AIOMGR_ERROR_FILEIO:
      // If the wrapped result is FILEIO_ERROR, the FileIO builder consults the errno current at
      // this moment, as the AIO value carries only the result.
      return DivuVov_MakeErrorFromFileIO(Detail32(aioError));
    case AIOMGR_ERROR_RDONLY:
      return DivuVovPack(DIVUVOV_RDONLY, HighWord(aioError));
    default:
      // Bits 0..23 of the AIO error become the detail and its high word becomes the extra value;
      // bits 24..31 are shifted out. The text lookup later hands those 24 bits back to the AIO
      // layer.
      return DivuVovPack(DIVUVOV_IOMGR | LowWord(aioError) << 8, HighWord(aioError));
  }
}

// Storage-object errors may wrap an AIO error that itself wraps an errno or a FileIO result, so a
// translation can pass through up to four builders before the final code is known.
DivuVovError DivuVov_MakeErrorFromObjLib(ObjLibError objLibError) {
  switch (ObjLib_ErrorCode(objLibError)) {
    case OBJLIB_SUCCESS:
      return 0;
    case OBJLIB_AIOMGR:
      // The shifted value is passed on in 64 bits, not cut to 32 as by Detail32. The AIO builder
      // needs its own bits 16..47, which are bits 32..63 here, to find a wrapped errno.
      return DivuVov_MakeErrorFromAIOMgr(objLibError >> 16);
    case OBJLIB_FILEIO:
      return DivuVov_MakeErrorFromFileIO(Detail32(objLibError));
    case OBJLIB_ERRNO:
      return DivuVov_MakeErrorFromErrno(Detail32(objLibError));
    case OBJLIB_READONLY:
      return DivuVovPack(DIVUVOV_RDONLY, LowWord(objLibError));
    case OBJLIB_UNSUPPORTED:
      // Returned as a bare code: detail and extra are 0, so the original storage-object value
      // cannot be recovered from it.
      return DIVUVOV_UNSUPPORTEDFEATURE;
    default:
      // The shift loses the top 8 bits of the low word, so the whole low word is stored again as
      // the extra value. The high word of the storage-object error is not kept.
      return DivuVovPack(DIVUVOV_OBJLIB | LowWord(objLibError) << 8, LowWord(objLibError));
  }
}

// There is no test for zero: an nbdCode of 0 still yields an error value with the NBD code. Call
// it once a failure is known, not to convert a status that may be success.
DivuVovError DivuVov_MakeErrorFromNbd(uint32_t nbdCode) {
  return DivuVovPack(DIVUVOV_NBD | (nbdCode & 0xFFFFFF) << 8, 0);
}

DivuVovError DivuVov_MakeErrorFromPlugin(uint32_t code, uint32_t extra) {
  // Success needs both values to be 0. A code of 0 with a nonzero extra is still reported as a
  // plug-in error.
  if (code == 0 && extra == 0) {
    return 0;
  }
  // The plug-in code is cut to 16 bits and takes bits 8..23. Bits 24..31 stay clear, so the text
  // lookup, which shifts the low word right by 8, gets exactly this code.
  return DivuVovPack(DIVUVOV_PLUGIN | (code & 0xFFFF) << 8, extra);
}

// Zero passes through as success. Otherwise the low 24 bits of the code become the detail and the
// high word is 0.
DivuVovError DivuVov_MakeErrorFromChangeTracker(uint32_t code) {
  return code == 0 ? 0 : DivuVovPack(DIVUVOV_CHANGETRACK | code << 8, 0);
}

const char *DivuVov_SnapshotErr2String(DivuVovError error) {
  uint32_t lowWord = LowWord(error);
  // The limit of 0x300 keeps the index within the three rows. A low word from 0x100 to 0x1FF
  // selects row 1, while one of 0x300 or more selects the row for invalid snapshot errors. The
  // code byte itself is not checked here.
  uint32_t subCode = lowWord < 0x300 ? lowWord >> 8 : DIVUVOV_SNAPSHOT_LAST;
  return DivuVovSnapshotErrorTable[subCode].message;
}

// Undoes the packing of the builders: the code selects the layer, and the detail is given back to
// that layer for its text. The bit positions used here must match those in the builders. The text
// may start with a message id, which DivuVov_Err2String removes.
const char *DivuVov_Err2MsgString(DivuVovError error) {
  // The high word takes no part in the choice of text, so errors that differ only in the extra
  // value read the same.
  uint32_t lowWord = LowWord(error);
  uint32_t code = lowWord & 0xFF;
  uint32_t detail = lowWord >> 8;
  switch (code) {
    case DIVUVOV_IOMGR:
      return AIOMgr_Err2MsgString(detail);
    case DIVUVOV_FILEIO: {
      // Takes back the shift by 12 made in DivuVov_MakeErrorFromFileIO: 0x5000 plus the code gives
      // 5.
      uint32_t result = (lowWord >> 12) & 0xF;
      /* The end marker has no text; a code past it gets FileIO's unknown-code text. */
      return FileIO_MsgError(
          static_cast<FileIOResult>(result == FILEIO_ERROR_LAST ? result + 1 : result));
    }
    case DIVUVOV_SYSTEM:
      // The errno lies in bits 16..31, so the general detail, which starts at bit 8, cannot be
      // used for this code.
      return Err_ErrnoToString(static_cast<int>(lowWord >> 16));
    case DIVUVOV_CRYPTO:
      return CryptoError_ToMsgString(static_cast<CryptoError>(detail));
    case DIVUVOV_KEYSAFE:
      return KeySafeError_ToMsgString(static_cast<KeySafeError>(detail));
    case DIVUVOV_NBD:
      return NBD_Err2MsgString(static_cast<int>(detail));
    case DIVUVOV_THIRDPARTY:
      // The detail comes from the error value and may be anything up to 0xFFFFFF, so it is checked
      // before it indexes the table.
      return detail < DIVUVOV_THIRDPARTY_ERROR_COUNT ? DivuVovThirdPartyErrorTable[detail].message
                                                     : "invalid V2IErr";
    case DIVUVOV_ZLIB:
      // The whole low word is passed because the sign of the zlib result is in bit 31; detail was
      // shifted without a sign and would turn -3 into 0xFFFFFD.
      return DivuVovZlibText(lowWord);
    case DIVUVOV_CHANGETRACK:
      return ChangeTracker_Err2String(detail);
    case DIVUVOV_PLUGIN:
      return Qor_GetErrorText(detail, "en-us");
    case DIVUVOV_SNAPSHOT:
      // The subcode is taken from bits 8 and up by the called function, so the low word goes in
      // unshifted.
      return DivuVov_SnapshotErr2String(lowWord);
    case DIVUVOV_OBJLIB:
      return ObjLib_Err2MsgString(detail);
    default:
      // The code byte can hold values up to 0xFF, beyond the end of the table. Such a value is
      // logged and given a fixed text, so the caller still gets a string it can print.
      if (code >= DIVUVOV_ERROR_CODE_COUNT) {
        Log("DIVUVOV-LIB   : Err2MsgString: invalid DivuVovError: 0x%x\n", lowWord);
        return "@&!*@*@(msg.divuvov.invalid)Invalid Divuvov error";
      }
      // The code is used directly as the row number. The rows of DivuVovErrorTable therefore have
      // to stay in the numeric order of the codes, without gaps, or messages and names would be
      // mixed up.
      return DivuVovErrorTable[code].message;
  }
}

// For output that is not translated: the same text as DivuVov_Err2MsgString with its message id
// taken off.
const char *DivuVov_Err2String(DivuVovError error) {
  return ErrTable_StripMsgId(DivuVov_Err2MsgString(error));
}

// Names the code alone, so a wrapped failure shows its layer, such as "SYSTEM", and not the errno
// behind it. A code past the table gives "UNKNOWN", without the log line that the text lookup
// writes.
const char *DivuVov_Err2Name(DivuVovError error) {
  uint32_t code = DivuVov_ErrorCode(error);
  return code < DIVUVOV_ERROR_CODE_COUNT ? DivuVovErrorTable[code].name : "UNKNOWN";
}
