/*
 * Pins down how the object library packs an error into one number and how it turns that number
 * back into text. A code sits in the low 16 bits and its detail above them, so 2 | 6 << 16 is code
 * 2 with detail 6. The first test feeds lower-layer results through ObjLib_MakeError; the second
 * reads texts back, comparing with the lower layers' own texts where the detail belongs to them.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "aioMgr.h"
#include "err.h"
#include "fileIO.h"
#include "objLib.h"

namespace {

struct MakeCase {
  uint32_t code;
  uint64_t detail;
  int errnoAtCall;
  ObjLibError expected;
};

TEST(ObjLibError, MakeErrorNormalisesLowerLayerValues) {
  // An errno carried by an AIO error has class 2 there but code 3 in the object library, so the
  // class number is translated while the detail stays.
  const uint64_t aioEnoent = 2 | uint64_t{ENOENT} << 16;
  const MakeCase cases[] = {
      /* FileIO results. */
      {OBJLIB_FILEIO, FILEIO_SUCCESS, 0, 0},
      {OBJLIB_FILEIO, FILEIO_ERROR, ENOSPC, 3 | uint64_t{ENOSPC} << 16},
      {OBJLIB_FILEIO, FILEIO_ERROR, 0, 2 | 2 << 16},
      {OBJLIB_FILEIO, FILEIO_READ_ERROR_EOF, 0, OBJLIB_READEOF},
      {OBJLIB_FILEIO, FILEIO_FILE_NOT_FOUND, 0, 2 | 6 << 16},
      /* errno values. */
      {OBJLIB_ERRNO, 0, 0, 0},
      {OBJLIB_ERRNO, EPERM, 0, 3 | uint64_t{EPERM} << 16},
      /* AIO errors by class. */
      {OBJLIB_AIOMGR, 0, 0, 0},
      {OBJLIB_AIOMGR, uint64_t{5} << 16, 0, 0}, /* class 0 with a detail is success */
      {OBJLIB_AIOMGR, aioEnoent, 0, 3 | uint64_t{ENOENT} << 16},
      {OBJLIB_AIOMGR, 3 | 4 << 16, 0, 2 | 4 << 16},
      {OBJLIB_AIOMGR, 3 | 5 << 16, 0, OBJLIB_READEOF},
      {OBJLIB_AIOMGR, 3 | 2 << 16, EIO, 3 | uint64_t{EIO} << 16},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_ENDOFFILE, 0, OBJLIB_READEOF},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_UNSUPPORTED, 0, OBJLIB_UNSUPPORTED},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_ASYNC, 0, OBJLIB_ASYNC},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_RDONLY, 0, 1 | 11 << 16},
      {OBJLIB_AIOMGR, 13 | 3 << 16, 0, 1 | (uint64_t{13} | 3 << 16) << 16},
      /* Every other code. */
      {OBJLIB_INVALID, 0, 0, 7},
      {OBJLIB_UNINIT, 0, 0, 11},
      {OBJLIB_READONLY, 9, 0, 5 | 9 << 16},
  };
  for (const MakeCase &c : cases) {
    // Set anew for each row because a general FILEIO_ERROR takes its detail from errno: with
    // ENOSPC it becomes code 3, with 0 it stays code 2. A value left by an earlier row would
    // change the result.
    errno = c.errnoAtCall;
    EXPECT_EQ(ObjLib_MakeError(c.code, c.detail), c.expected)
        << "code " << c.code << " detail 0x" << std::hex << c.detail;
  }
}

TEST(ObjLibError, TextsOfEveryCode) {
  const struct {
    ObjLibError error;
    const char *text;
  } fixed[] = {
      {0, "@&!*@*@(msg.objlib.success)Success"},
      {4, "@&!*@*@(msg.objlib.readeof)Read beyond end of object"},
      {5, "@&!*@*@(msg.objlib.readonly)Read only object"},
      {6, "@&!*@*@(msg.objlib.invalObjID)Invalid object ID"},
      {7, "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid"},
      {8, "@&!*@*@(msg.objlib.invalidBE)Invalid object backend"},
      {9, "@&!*@*@(msg.objlib.unsupp)Operation not supported"},
      {10,
       "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different than the "
       "version supported by this program"},
      {11, "@&!*@*@(msg.objlib.uninit)Object library has not been initialized"},
      {12, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
      {255, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
  };
  for (const auto &row : fixed) {
    EXPECT_STREQ(ObjLib_Err2MsgString(row.error), row.text) << row.error;
  }
  // Wrapped errors have no text of their own here: the detail picks it from the layer it came
  // from.
  EXPECT_STREQ(ObjLib_Err2MsgString(OBJLIB_ASYNC), AIOMgr_Err2MsgString(AIOMGR_ERROR_ASYNC));
  EXPECT_STREQ(ObjLib_Err2MsgString(2 | 7 << 16), FileIO_MsgError(FILEIO_NO_PERMISSION));
  EXPECT_STREQ(ObjLib_Err2MsgString(3 | uint64_t{EROFS} << 16), Err_ErrnoToString(EROFS));
  // ObjLib_Err2String gives the bare text, without the message id in front that
  // ObjLib_Err2MsgString keeps.
  EXPECT_STREQ(ObjLib_Err2String(4), "Read beyond end of object");
  EXPECT_STREQ(ObjLib_Err2String(1 | uint64_t{5} << 16), "Invalid IO manager type");
}

}  // namespace
