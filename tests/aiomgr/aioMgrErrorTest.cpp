/*
 * Checks how the IO managers' packed error numbers are built and turned into text. The low bits
 * hold a class and the bits from 16 upwards a detail, which for class 2 is an errno and for class
 * 3 a FileIO result. One test feeds class and detail pairs to AIOMgr_MakeError, the next asks for
 * the texts of such numbers, and the last checks the HTTP texts that class 13 borrows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "aioMgr.h"
#include "err.h"
#include "fileIO.h"
#include "http.h"

namespace {

struct MakeCase {
  uint32_t errorClass;
  uint32_t detail;
  int errnoAtCall;
  AIOMgrError expected;
};

TEST(AIOMgrError, MakeErrorNormalisesLowerLayerValues) {
  const MakeCase cases[] = {
      {AIOMGR_ERROR_FILEIO, FILEIO_SUCCESS, 0, 0},
      {AIOMGR_ERROR_FILEIO, FILEIO_ERROR, EIO, 2 | uint64_t{EIO} << 16},
      /* A generic FileIO failure whose errno was lost stays a failure. */
      {AIOMGR_ERROR_FILEIO, FILEIO_ERROR, 0, 3 | 2 << 16},
      {AIOMGR_ERROR_FILEIO, FILEIO_READ_ERROR_EOF, 0, AIOMGR_ERROR_ENDOFFILE},
      {AIOMGR_ERROR_FILEIO, FILEIO_LOCK_FAILED, 0, 3 | 4 << 16},
      {AIOMGR_ERROR_ERRNO, 0, 0, 0},
      {AIOMGR_ERROR_ERRNO, EACCES, 0, 2 | uint64_t{EACCES} << 16},
      {AIOMGR_ERROR_HTTP, 0, 0, 0},
      {AIOMGR_ERROR_HTTP, 3, 0, 13 | 3 << 16},
      {AIOMGR_ERROR_SUCCESS, 7, 0, uint64_t{7} << 16},
      {AIOMGR_ERROR_ASYNC, 0, 0, 1},
      {AIOMGR_ERROR_RDONLY, 0, 0, 11},
      {AIOMGR_ERROR_UNSUPPORTED, 0xFFFFFFFF, 0, 14 | uint64_t{0xFFFFFFFF} << 16},
  };
  for (const MakeCase &c : cases) {
    // Set right before the call because a generic FILEIO_ERROR takes its detail from errno: with
    // EIO the answer becomes class 2, with 0 it stays class 3 with detail 2.
    errno = c.errnoAtCall;
    EXPECT_EQ(AIOMgr_MakeError(c.errorClass, c.detail), c.expected)
        << "class " << c.errorClass << " detail " << c.detail;
  }
}

TEST(AIOMgrError, TextsOfEveryClass) {
  const struct {
    uint32_t errorClass;
    const char *text;
  } fixed[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully"},
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
      {5, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type"},
      {6, "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed"},
      {9, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
      {10, "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected"},
      {11, "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file"},
      {12, "@&!*@*@(msg.aiomgr.authd)Failed to open file using authd"},
      {14, "@&!*@*@(msg.aiomgr.unsupported)Operation not supported"},
      {4, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {7, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {8, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {15, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
      {255, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error"},
  };
  for (const auto &row : fixed) {
    // The detail 77 is noise: these classes must give the same text whatever stands above bit 16.
    EXPECT_STREQ(AIOMgr_Err2MsgString(row.errorClass | uint64_t{77} << 16), row.text)
        << row.errorClass;
  }
  EXPECT_STREQ(AIOMgr_Err2MsgString(2 | uint64_t{ENOENT} << 16), Err_ErrnoToString(ENOENT));
  // The shift binds tighter than the bar, so this is 3 + 4 * 65536 = 262147: class 3, detail 4,
  // whose text comes from FileIO's own table.
  EXPECT_STREQ(AIOMgr_Err2MsgString(3 | 4 << 16), FileIO_MsgError(FILEIO_LOCK_FAILED));
  EXPECT_STREQ(AIOMgr_Err2MsgString(13 | 9 << 16), Http_Err2MsgString(HTTP_ERROR_IO_TIMEOUT));
  EXPECT_STREQ(AIOMgr_Err2String(9), "Read beyond the end of file");
  EXPECT_STREQ(AIOMgr_Err2String(3 | 4 << 16), FileIO_ErrorText(FILEIO_LOCK_FAILED));
  /* FileIO's end marker and codes past it have no text of their own: never a panic. */
  EXPECT_NE(AIOMgr_Err2MsgString(3 | 12 << 16), nullptr);
}

// Code 11 still has a text while 12 and -1 fall back to the unknown one, so both ends of the range
// are covered.
TEST(HttpError, TextsAndUnknownCode) {
  EXPECT_STREQ(Http_Err2MsgString(0), "@&!*@*@(msg.http.success)Success");
  EXPECT_STREQ(Http_Err2MsgString(11), "@&!*@*@(msg.http.generic)HTTP error");
  EXPECT_STREQ(Http_Err2String(5), "HTTP I/O failure after all retry attempts");
  EXPECT_STREQ(Http_Err2MsgString(12), "@&!*@*@(msg.http.unknown)Unknown error");
  EXPECT_STREQ(Http_Err2String(-1), "Unknown error");
}

}  // namespace
