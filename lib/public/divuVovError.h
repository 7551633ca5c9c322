/*
 * DivuVovError: the one error value of the disk library and the layers under it.
 *
 * 64 bits: the code in bits 0..7 (one of the 77 codes below, 0 = success), the lower layer's
 * detail in bits 8..31, and an extra word from the lower layer in bits 32..63. Success is a zero
 * code byte, whatever the other bits hold; many operations pass on only the low 32 bits, and the
 * text functions read only those.
 *
 * Where the code carries a lower layer's value: IOMGR (7) the low 24 bits of the AIO error's low
 * word in bits 8..31; FILEIO (8) the FileIO result in bits 12..15; SYSTEM (9) the errno in bits
 * 16..31; NBD (34) the NBD code in bits 8..31; ZLIB (56) the zlib result as a 24-bit two's
 * complement number in bits 8..31 (DivuVov_MakeError(DIVUVOV_ZLIB, (uint32_t)zlibResult, 0));
 * CHANGETRACK (60) the change-tracker code; PLUGIN (62) the low 16 bits of the QOR code in bits
 * 8..23; SNAPSHOT (72) the sub-code; OBJLIB (75) the low 24 bits of the storage-object error.
 */
#pragma once

#include <cstdint>

#include "aioMgr.h"
#include "errTable.h"
#include "objLib.h"

typedef uint64_t DivuVovError;

enum DivuVovErrorCode : uint32_t {
  DIVUVOV_SUCCESS = 0,
  DIVUVOV_INVAL = 1,
  DIVUVOV_NOINIT = 2,
  DIVUVOV_ASYNC = 3,
  DIVUVOV_NOIO = 4,
  DIVUVOV_PARTIALCHAIN = 5,
  DIVUVOV_RDONLY = 6,
  DIVUVOV_IOMGR = 7,
  DIVUVOV_FILEIO = 8,
  DIVUVOV_SYSTEM = 9,
  DIVUVOV_CRYPTO = 10,
  DIVUVOV_KEYSAFE = 11,
  DIVUVOV_TOOBIGFORFS = 12,
  DIVUVOV_NOSPACE = 13,
  DIVUVOV_NEEDSREPAIR = 14,
  DIVUVOV_INVALIDDISK = 15,
  DIVUVOV_PERMISSIONS = 16,
  DIVUVOV_OUTOFRANGE = 17,
  DIVUVOV_CID_MISMATCH = 18,
  DIVUVOV_CANTSHRINK = 19,
  DIVUVOV_INVALIDDEVICE = 20,
  DIVUVOV_PARTMISMATCH = 21,
  DIVUVOV_UNSUPPORTEDDISKVERSION = 22,
  DIVUVOV_OPENPARENT = 23,
  DIVUVOV_NOTSUPPORTED = 24,
  DIVUVOV_FILENOTFOUND = 25,
  DIVUVOV_NEEDKEY = 26,
  DIVUVOV_NOKEYOVERRIDE = 27,
  DIVUVOV_NOTENCRYPTED = 28,
  DIVUVOV_NOKEY = 29,
  DIVUVOV_INVALIDPARTITIONTABLE = 30,
  DIVUVOV_NOTNORMAL = 31,
  DIVUVOV_NOTENCDESC = 32,
  DIVUVOV_CANCELLED = 33,
  DIVUVOV_NBD = 34,
  DIVUVOV_NOTZELT = 35,
  DIVUVOV_BLKLSTDEPRECATED = 36,
  DIVUVOV_RAWTOOBIG = 37,
  DIVUVOV_FILENOPERMISSION = 38,
  DIVUVOV_FILEEXISTS = 39,
  DIVUVOV_TOOMANYOPENFILES = 40,
  DIVUVOV_TOOMANYREDO = 41,
  DIVUVOV_RAWTOOSMALL = 42,
  DIVUVOV_INVALIDCHAIN = 43,
  DIVUVOV_THIRDPARTY = 44,
  DIVUVOV_NAMETOOLONG = 45,
  DIVUVOV_CMPRDONLY = 46,
  DIVUVOV_CANTCMP = 47,
  DIVUVOV_CMPUNSUP = 48,
  DIVUVOV_INVALIDMULTIWRITER = 49,
  DIVUVOV_GENFILE = 50,
  DIVUVOV_INVCHILDGEN = 51,
  DIVUVOV_INVGENATTACH = 52,
  DIVUVOV_INVGENCREATE = 53,
  DIVUVOV_INVGENCREATEOPENCHAIN = 54,
  DIVUVOV_UPDATEGEN = 55,
  DIVUVOV_ZLIB = 56,
  DIVUVOV_UNSUPPORTEDFEATURE = 57,
  DIVUVOV_NOPERMISSION = 58,
  DIVUVOV_MARKEDASNODELETE = 59,
  DIVUVOV_CHANGETRACK = 60,
  DIVUVOV_ENCODING = 61,
  DIVUVOV_PLUGIN = 62,
  DIVUVOV_NODEVICE = 63,
  DIVUVOV_UNSUPPORTEDDEVICE = 64,
  DIVUVOV_FALLBACK = 65,
  DIVUVOV_DIGEST = 66,
  DIVUVOV_CAPACITY_MISMATCH = 67,
  DIVUVOV_PARENT_NOTALLOWED = 68,
  DIVUVOV_ATTACH_ROOTLINK = 69,
  DIVUVOV_OPENRDONLY = 70,
  DIVUVOV_BUSY = 71,
  DIVUVOV_SNAPSHOT = 72,
  DIVUVOV_RAWDISKINUSE = 73,
  DIVUVOV_WRONLY = 74,
  DIVUVOV_OBJLIB = 75,
  DIVUVOV_OBJ_HOSTEDIO_REQUIRED = 76,
};

constexpr uint32_t DIVUVOV_ERROR_CODE_COUNT = 77;

/* Sub-codes of THIRDPARTY (44), texts without message ids. */
constexpr uint32_t DIVUVOV_THIRDPARTY_ERROR_COUNT = 14;
/* Sub-codes of SNAPSHOT (72). */
enum DivuVovSnapshotErrorCode : uint32_t {
  DIVUVOV_SNAPSHOT_TOOMANY_LEVELS = 0,
  DIVUVOV_SNAPSHOT_TOOMANY_SNAPSHOTS = 1,
  DIVUVOV_SNAPSHOT_LAST = 2,
};

/* {code, name, message with its message id}, indexed by code. */
extern const ErrTableEntry DivuVovErrorTable[DIVUVOV_ERROR_CODE_COUNT];
/* {sub-code, NULL, plain text}, indexed by sub-code. */
extern const ErrTableEntry DivuVovThirdPartyErrorTable[DIVUVOV_THIRDPARTY_ERROR_COUNT];
/* {sub-code, name, message with its message id}, indexed by sub-code. */
extern const ErrTableEntry DivuVovSnapshotErrorTable[3];

inline uint32_t DivuVov_ErrorCode(DivuVovError error) {
  return static_cast<uint32_t>(error & 0xFF);
}
inline bool DivuVov_IsSuccess(DivuVovError error) {
  return (error & 0xFF) == 0;
}
inline bool DivuVov_IsFailure(DivuVovError error) {
  return (error & 0xFF) != 0;
}

/* code | detail << 8 in the low word and extra in the high word. Codes 7, 8, 9, 34 and 75 go to
 * their converters below, detail (low) and extra (high) forming the lower layer's value; FILEIO
 * and SYSTEM take detail alone, NBD keeps extra as its high word. The code is not range-checked;
 * DivuVov_MakeError(0, 0, 0) is success. */
DivuVovError DivuVov_MakeError(uint32_t code, uint32_t detail, uint32_t extra);
/* 0 is success; ENOENT, EACCES, EEXIST, EMFILE, ENOSPC and ENAMETOOLONG get their own codes
 * (FILENOTFOUND, FILENOPERMISSION, FILEEXISTS, TOOMANYOPENFILES, NOSPACE, NAMETOOLONG); any other
 * errno is SYSTEM with errno << 16. The errno is the extra word. */
DivuVovError DivuVov_MakeErrorFromErrno(uint32_t errorNumber);
/* 0 is success; the generic result (2) is the current errno's error; "exists", "not found", "no
 * permission" and "name too long" get their own codes; any other result is FILEIO. The result is
 * the extra word. */
DivuVovError DivuVov_MakeErrorFromFileIO(uint32_t fileIOResult);
/* By the AIO class: errno and FileIO classes through the converters above, read-only is RDONLY,
 * any other failure IOMGR; the AIO error's high word is the extra word. */
DivuVovError DivuVov_MakeErrorFromAIOMgr(AIOMgrError aioError);
/* By the storage-object code: AIO, FileIO and errno details through the converters above,
 * read-only is RDONLY, unsupported is UNSUPPORTEDFEATURE, any other failure OBJLIB with the
 * storage-object error's low word as the extra word. */
DivuVovError DivuVov_MakeErrorFromObjLib(ObjLibError objLibError);
/* NBD (34) with the NBD code's low 24 bits as detail. */
DivuVovError DivuVov_MakeErrorFromNbd(uint32_t nbdCode);
/* Success when both words are 0; else PLUGIN with the QOR code's low 16 bits as detail and extra
 * as the high word. */
DivuVovError DivuVov_MakeErrorFromPlugin(uint32_t code, uint32_t extra);
/* Success for 0; else CHANGETRACK with the code as detail. */
DivuVovError DivuVov_MakeErrorFromChangeTracker(uint32_t code);

/* The text of the low 32 bits with its message id, static. Codes that carry a lower layer's value
 * give that layer's text; a code above 76 is logged and gets the "invalid" text. */
const char *DivuVov_Err2MsgString(DivuVovError error);
/* The same text without the message id (static). */
const char *DivuVov_Err2String(DivuVovError error);
/* The code's name; "UNKNOWN" above 76. */
const char *DivuVov_Err2Name(DivuVovError error);
/* The text of a SNAPSHOT value's sub-code with its message id; a low word from 0x300 up is taken
 * as LAST. */
const char *DivuVov_SnapshotErr2String(DivuVovError error);
