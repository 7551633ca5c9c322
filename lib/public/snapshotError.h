/*
 * SnapshotError: the outcome of every snapshot and VM-configuration operation, with the texts of
 * its kinds and the converters from the error values of the layers below.
 */
#pragma once

#include <cstdint>

#include "divuVovError.h"
#include "encFile.h"
#include "errTable.h"
#include "fileIO.h"

/* 8 bytes, passed and returned by value. Success is kind 0, whatever the sub-code: a disk-library
 * value whose code byte is 0 keeps its word as sub-code. */
struct SnapshotError {
  uint32_t kind;    /* SnapshotErrorKind; a value above 44 is invalid */
  uint32_t subCode; /* the lower layer's code for FILEIO, DIVUVOV and ENCFILE; else 0 */
};

enum SnapshotErrorKind : uint32_t {
  SNAPSHOT_ERROR_SUCCESS = 0,
  SNAPSHOT_ERROR_INVAL = 1,
  SNAPSHOT_ERROR_MEM = 2,
  SNAPSHOT_ERROR_FILEIO = 3, /* sub-code: FileIO result */
  SNAPSHOT_ERROR_DUMPER = 4,
  SNAPSHOT_ERROR_DIVUVOV = 5, /* sub-code: low 32 bits of the DivuVovError */
  SNAPSHOT_ERROR_DICTIONARY = 6,
  SNAPSHOT_ERROR_NOTFOUND = 7,
  SNAPSHOT_ERROR_EXISTS = 8,
  SNAPSHOT_ERROR_VERSION = 9,
  SNAPSHOT_ERROR_NOPERM = 10,
  SNAPSHOT_ERROR_CONFIG = 11,
  SNAPSHOT_ERROR_NOCHANGE = 12,
  SNAPSHOT_ERROR_CHECKPOINT = 13,
  SNAPSHOT_ERROR_LOCKED = 14,
  SNAPSHOT_ERROR_INCONSISTENT = 15,
  SNAPSHOT_ERROR_NAMETOOLONG = 16,
  SNAPSHOT_ERROR_NOTPATH = 17,
  SNAPSHOT_ERROR_BRENMARFILE = 18,
  SNAPSHOT_ERROR_TEMPLATE = 19,
  SNAPSHOT_ERROR_DISKLOCKED = 20,
  SNAPSHOT_ERROR_DUPLICATEDISK = 21,
  SNAPSHOT_ERROR_ENCFILE = 22, /* sub-code: encrypted-file result (12 and up) */
  SNAPSHOT_ERROR_CRYPTO = 23,
  SNAPSHOT_ERROR_SHADOWCORRUPT = 24,
  SNAPSHOT_ERROR_MASTERCORRUPT = 25,
  SNAPSHOT_ERROR_SESSCONFLICT = 26,
  SNAPSHOT_ERROR_SYNCINPROGRESS = 27,
  SNAPSHOT_ERROR_SHADOWWRITE = 28,
  SNAPSHOT_ERROR_MASTERWRITE = 29,
  SNAPSHOT_ERROR_CACHECONFLICT = 30,
  SNAPSHOT_ERROR_SESSIONLOST = 31,
  SNAPSHOT_ERROR_MASTERMISSING = 32,
  SNAPSHOT_ERROR_INDEPDISK = 33,
  SNAPSHOT_ERROR_NOSPACE = 34,
  SNAPSHOT_ERROR_MAXSNAPSHOTS = 35,
  SNAPSHOT_ERROR_MINFREESPACE = 36,
  SNAPSHOT_ERROR_UNKNOWNUID = 37,
  SNAPSHOT_ERROR_INUSE = 38,
  SNAPSHOT_ERROR_RRSUSPEND = 39,
  SNAPSHOT_ERROR_QUIESCINGERROR = 40,
  SNAPSHOT_ERROR_NOTREVERTABLE = 41,
  SNAPSHOT_ERROR_UNCOMMITTED = 42,
  SNAPSHOT_ERROR_NOQUIESCING = 43,
  SNAPSHOT_ERROR_NONVRAM = 44,
};

constexpr uint32_t SNAPSHOT_ERROR_KIND_COUNT = 45;

/* {kind, tag, "@&!*@*@(msg.snapshot.error-<tag>)" text}, indexed by kind. */
extern const ErrTableEntry SnapshotErrorTable[SNAPSHOT_ERROR_KIND_COUNT];

/* {0, 0} for success, else {FILEIO, result}. */
SnapshotError SnapshotErrorFromFileIO(FileIOResult result);
/* Below 12 (signed) as SnapshotErrorFromFileIO; 12 and up {ENCFILE, result}. */
SnapshotError SnapshotErrorFromEncFile(EncFileResult result);
/* {DIVUVOV, low word} when the code byte is non-zero, else {SUCCESS, low word}. */
SnapshotError SnapshotErrorFromDivuVov(DivuVovError error);
/* For an errno after a failed access or directory check: EPERM, EACCES and EROFS give {FILEIO,
 * no permission}, ENOENT {FILEIO, not found}, ENAMETOOLONG {FILEIO, name too long}; any other
 * errno {NOPERM, 0}. */
SnapshotError SnapshotErrorFromErrno(int errorNumber);

/* The static text with its message id: FILEIO, DIVUVOV and ENCFILE give the lower layer's text of
 * the sub-code, a kind above 44 the "invalid" text, every other kind its table entry. */
const char *Snapshot_Err2MsgString(SnapshotError error);
/* The same text without its message id; points into the static text. */
const char *Snapshot_Err2String(SnapshotError error);
