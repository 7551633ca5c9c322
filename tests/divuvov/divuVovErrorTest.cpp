/*
 * Checks how results of lower layers are packed into one 64-bit DivuVovError and how such a value
 * is turned back into text. The low byte holds the code, the rest of the low word can hold a
 * detail whose position depends on the code, and the high word holds an extra value. The earlier
 * tests feed tables of inputs to the converters and compare whole words, so a misplaced bit fails;
 * the later ones go from a word to its name and message. Two tests depend on process-wide state,
 * errno and the log callback, and set it just before the calls that read it.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "changeTracker.h"
#include "crypto.h"
#include "divuVovError.h"
#include "err.h"
#include "fileIO.h"
#include "keySafe.h"
#include "log.h"
#include "nbdClient.h"

namespace {

// Places a value in the high word. The parameter is 64 bits wide because shifting a 32-bit value
// by 32 is undefined; Extra(2) gives 0x200000000.
constexpr uint64_t Extra(uint64_t word) {
  return word << 32;
}

// One row for the converters that take a single number. The input is 64 bits wide because AIO
// manager and storage-object errors carry data above bit 31; the errno test narrows it again.
struct Case {
  uint64_t input;
  DivuVovError expected;
};

// An errno with a code of its own keeps the number only in the extra. One without becomes
// DIVUVOV_SYSTEM with the errno from bit 16 as well: EPERM is 1, so the low word is 1 << 16 | 9 =
// 0x10009.
TEST(DivuVovError, FromErrno) {
  const Case cases[] = {
      {0, 0},
      {ENOENT, DIVUVOV_FILENOTFOUND | Extra(ENOENT)},
      {EACCES, DIVUVOV_FILENOPERMISSION | Extra(EACCES)},
      {EEXIST, DIVUVOV_FILEEXISTS | Extra(EEXIST)},
      {EMFILE, DIVUVOV_TOOMANYOPENFILES | Extra(EMFILE)},
      {ENOSPC, DIVUVOV_NOSPACE | Extra(ENOSPC)},
      {ENAMETOOLONG, DIVUVOV_NAMETOOLONG | Extra(ENAMETOOLONG)},
      {EPERM, 0x10009 | Extra(EPERM)},
      {EIO, DIVUVOV_SYSTEM | EIO << 16 | Extra(EIO)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_MakeErrorFromErrno(static_cast<uint32_t>(c.input)), c.expected) << c.input;
  }
  // Reads the high word without the Extra helper, so a mistake in the helper cannot hide the same
  // mistake in the converter.
  EXPECT_EQ(DivuVov_MakeErrorFromErrno(ENOENT) >> 32, 2u);
}

// Results without a code of their own become DIVUVOV_FILEIO with the result from bit 12, not bit
// 8: FILEIO_LOCK_FAILED is 4, so the low word is 4 << 12 | 8 = 0x4008.
TEST(DivuVovError, FromFileIOResult) {
  // Carries errno beside the result, since the generic FILEIO_ERROR cannot be converted from the
  // result alone.
  struct FileIOCase {
    uint32_t result;
    int errnoAtCall;
    DivuVovError expected;
  };
  const FileIOCase cases[] = {
      {FILEIO_SUCCESS, EIO, 0},
      /* The generic result reads errno at the moment of the call. */
      {FILEIO_ERROR, ENOENT, DIVUVOV_FILENOTFOUND | Extra(ENOENT)},
      {FILEIO_ERROR, EIO, DIVUVOV_SYSTEM | EIO << 16 | Extra(EIO)},
      /* ... and stays a failure when errno was lost. */
      {FILEIO_ERROR, 0, DIVUVOV_FILEIO | 2 << 12 | Extra(2)},
      {FILEIO_OPEN_ERROR_EXIST, 0, DIVUVOV_FILEEXISTS | Extra(3)},
      {FILEIO_FILE_NOT_FOUND, 0, DIVUVOV_FILENOTFOUND | Extra(6)},
      {FILEIO_NO_PERMISSION, 0, DIVUVOV_FILENOPERMISSION | Extra(7)},
      {FILEIO_FILE_NAME_TOO_LONG, 0, DIVUVOV_NAMETOOLONG | Extra(8)},
      {FILEIO_LOCK_FAILED, 0, 0x4008 | Extra(4)},
      {FILEIO_READ_ERROR_EOF, 0, 0x5008 | Extra(5)},
      {FILEIO_WRITE_ERROR_FBIG, 0, 0x9008 | Extra(9)},
      {FILEIO_WRITE_ERROR_NOSPC, 0, 0xA008 | Extra(10)},
  };
  for (const FileIOCase &c : cases) {
    // Set afresh for each row, directly before the conversion, because library calls made in
    // between may change errno.
    errno = c.errnoAtCall;
    EXPECT_EQ(DivuVov_MakeErrorFromFileIO(c.result), c.expected) << c.result;
  }
}

// The input has a class in its low 16 bits and that class's own value from bit 16. Class 2 is
// converted as an errno and class 3 as a file result, so 3 | 6 << 16 gives file not found with
// extra 6. Class 0 is success even with 77 above it. Class 11 becomes read-only and keeps only the
// input's high word as its extra.
TEST(DivuVovError, FromAIOManagerClass) {
  const Case cases[] = {
      {0, 0},
      {uint64_t{77} << 16, 0},
      {2 | uint64_t{ENOSPC} << 16, DIVUVOV_NOSPACE | Extra(ENOSPC)},
      {2 | uint64_t{EIO} << 16, DIVUVOV_SYSTEM | EIO << 16 | Extra(EIO)},
      {3 | 6 << 16, DIVUVOV_FILENOTFOUND | Extra(6)},
      {3 | 4 << 16, 0x4008 | Extra(4)},
      {11 | uint64_t{0x12340000} << 16, DIVUVOV_RDONLY | Extra(0x1234)},
      {9, DIVUVOV_IOMGR | 9 << 8},
      {1, DIVUVOV_IOMGR | 1 << 8},
      {14 | 5 << 16, DIVUVOV_IOMGR | (14 | 5 << 16) << 8},
      /* The low word moves up by 8 bits (its top byte is lost); the high word is the extra. */
      {13 | uint64_t{0xABCDEF12} << 16, 0x12000D00 | DIVUVOV_IOMGR | Extra(0xABCD)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_MakeErrorFromAIOMgr(c.input), c.expected) << std::hex << c.input;
  }
}

// Classes 1, 2 and 3 wrap an AIO manager error, a file result and an errno from bit 16, and are
// unwrapped. The second row nests twice: 1 | (3 | 6 << 16) << 16 peels to AIO class 3 and then to
// file result 6. Unwrapped classes such as 4 keep their low word twice, shifted by 8 beside the
// code and whole in the extra.
TEST(DivuVovError, FromObjLibCode) {
  const Case cases[] = {
      {0, 0},
      /* AIO class 11 inside a storage-object error becomes RDONLY. */
      {1 | 11 << 16, DIVUVOV_RDONLY},
      {1 | uint64_t{3 | 6 << 16} << 16, DIVUVOV_FILENOTFOUND | Extra(6)},
      {1 | uint64_t{9} << 16, DIVUVOV_IOMGR | 9 << 8},
      {2 | 6 << 16, DIVUVOV_FILENOTFOUND | Extra(6)},
      {2 | 9 << 16, 0x9008 | Extra(9)},
      {3 | uint64_t{EACCES} << 16, DIVUVOV_FILENOPERMISSION | Extra(EACCES)},
      {5, DIVUVOV_RDONLY | Extra(5)},
      {9, DIVUVOV_UNSUPPORTEDFEATURE},
      {4, DIVUVOV_OBJLIB | 4 << 8 | Extra(4)},
      {7, DIVUVOV_OBJLIB | 7 << 8 | Extra(7)},
      {11 | 0xAB << 16, 0xAB000B00 | DIVUVOV_OBJLIB | Extra(0xAB000B)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_MakeErrorFromObjLib(c.input), c.expected) << std::hex << c.input;
  }
}

// Codes that have a converter go through it, so the answer may carry another code than the one
// passed: DIVUVOV_SYSTEM with ENOENT comes back as DIVUVOV_FILENOTFOUND. The converter also
// settles the extra, which is why file result 9 passed with extra 0 yields extra 9. For the other
// codes the detail goes to bit 8 and the extra is kept as given.
TEST(DivuVovError, MakeErrorDispatchesConverterCodes) {
  struct MakeCase {
    uint32_t code, detail, extra;
    DivuVovError expected;
  };
  const MakeCase cases[] = {
      {0, 0, 0, 0},
      {DIVUVOV_INVAL, 0, 0, 1},
      {DIVUVOV_FILEIO, 9, 0, 0x9008 | Extra(9)},
      {DIVUVOV_SYSTEM, EPERM, 0, 0x10009 | Extra(EPERM)},
      {DIVUVOV_SYSTEM, ENOENT, 0, DIVUVOV_FILENOTFOUND | Extra(ENOENT)},
      {DIVUVOV_IOMGR, 11, 5, DIVUVOV_RDONLY | Extra(5)},
      {DIVUVOV_IOMGR, 9, 0, DIVUVOV_IOMGR | 9 << 8},
      {DIVUVOV_NBD, 0x1000013, 7, DIVUVOV_NBD | 0x13 << 8 | Extra(7)},
      {DIVUVOV_OBJLIB, 4, 0, DIVUVOV_OBJLIB | 4 << 8 | Extra(4)},
      {DIVUVOV_OBJLIB, 9, 0, DIVUVOV_UNSUPPORTEDFEATURE},
      {DIVUVOV_THIRDPARTY, 14, 3, DIVUVOV_THIRDPARTY | 14 << 8 | Extra(3)},
      /* Codes are not range-checked. */
      {200, 1, 2, 200 | 1 << 8 | Extra(2)},
  };
  for (const MakeCase &c : cases) {
    EXPECT_EQ(DivuVov_MakeError(c.code, c.detail, c.extra), c.expected) << c.code;
  }
}

TEST(DivuVovError, PluginNbdAndChangeTrackerBuilders) {
  EXPECT_EQ(DivuVov_MakeErrorFromPlugin(0, 0), 0u);
  // A zero first argument is not success by itself; a nonzero second one still makes an error.
  // Both must be zero for the result to be 0.
  DivuVovError plugin = DivuVov_MakeErrorFromPlugin(0, 5);
  EXPECT_FALSE(DivuVov_IsSuccess(plugin));
  EXPECT_EQ(plugin, DIVUVOV_PLUGIN | Extra(5));
  // Only the low 16 bits of the first argument are kept: 0x12345 is stored as 0x2345.
  EXPECT_EQ(DivuVov_MakeErrorFromPlugin(0x12345, 9), DIVUVOV_PLUGIN | 0x2345 << 8 | Extra(9));
  EXPECT_EQ(DivuVov_MakeErrorFromNbd(NBD_ERR_DIVUVOV), DIVUVOV_NBD | 19 << 8);
  // The top byte of an NBD error is dropped, leaving 1 from 0x7000001.
  EXPECT_EQ(DivuVov_MakeErrorFromNbd(0x7000001), DIVUVOV_NBD | 1 << 8);
  EXPECT_EQ(DivuVov_MakeErrorFromChangeTracker(0), 0u);
  EXPECT_EQ(DivuVov_MakeErrorFromChangeTracker(CTK_INVALID_RANGE), DIVUVOV_CHANGETRACK | 11 << 8);
}

// Detail and extra bits do not make a failure while the low byte is zero, so callers must not
// compare a whole word with 0 to detect success.
TEST(DivuVovError, SuccessIsTheCodeByteAlone) {
  EXPECT_TRUE(DivuVov_IsSuccess(0xFFFFFF00));
  EXPECT_TRUE(DivuVov_IsSuccess(Extra(0xFFFFFFFF)));
  EXPECT_FALSE(DivuVov_IsSuccess(DIVUVOV_ASYNC));
}

// The table is indexed by code, so row order matters. Each message starts with a marker built from
// the code's name, followed by the plain text.
TEST(DivuVovError, EveryCodeHasNameAndMarkedText) {
  for (uint32_t code = 0; code < DIVUVOV_ERROR_CODE_COUNT; code++) {
    const char *name = DivuVov_Err2Name(code);
    // Stops the test on null, since the name is joined into a std::string below.
    ASSERT_NE(name, nullptr) << code;
    EXPECT_EQ(DivuVovErrorTable[code].code, code);
    std::string prefix = std::string("@&!*@*@(msg.divuvov.") + name + ")";
    std::string stored = DivuVovErrorTable[code].message;
    ASSERT_EQ(stored.compare(0, prefix.size(), prefix), 0) << stored;
    EXPECT_GT(stored.size(), prefix.size()) << code;
    /* Codes without a lower layer answer their own row, whatever the detail. */
    const char *text = DivuVov_Err2MsgString(code | 0x5500 | Extra(7));
    // The listed codes may take their text from a lower layer and are only checked for name and
    // row here. A new code whose text depends on its detail has to join them, or the default
    // branch fails for it.
    switch (code) {
      case DIVUVOV_IOMGR:
      case DIVUVOV_FILEIO:
      case DIVUVOV_SYSTEM:
      case DIVUVOV_CRYPTO:
      case DIVUVOV_KEYSAFE:
      case DIVUVOV_NBD:
      case DIVUVOV_THIRDPARTY:
      case DIVUVOV_ZLIB:
      case DIVUVOV_CHANGETRACK:
      case DIVUVOV_PLUGIN:
      case DIVUVOV_SNAPSHOT:
      case DIVUVOV_OBJLIB:
        break;
      default:
        // Compares pointers, not characters: the answer must be the table's own string. The plain
        // text below is that string with the marker skipped.
        EXPECT_EQ(text, DivuVovErrorTable[code].message) << code;
        EXPECT_STREQ(DivuVov_Err2String(code), stored.c_str() + prefix.size()) << code;
    }
  }
  EXPECT_STREQ(DivuVov_Err2Name(DIVUVOV_OBJ_HOSTEDIO_REQUIRED), "OBJ_HOSTEDIO_REQUIRED");
  // Numbers without a row still get a printable name rather than null.
  EXPECT_STREQ(DivuVov_Err2Name(77), "UNKNOWN");
  EXPECT_STREQ(DivuVov_Err2Name(255), "UNKNOWN");
}

// Err2String gives the text alone, while Err2MsgString keeps the marker in front of it, as the two
// DIVUVOV_NOSPACE checks show.
TEST(DivuVovError, TextsOfPlainCodes) {
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_NOSPACE),
               "There is not enough space on the file system for the selected operation");
  EXPECT_STREQ(DivuVov_Err2MsgString(DIVUVOV_NOSPACE),
               "@&!*@*@(msg.divuvov.NOSPACE)There is not enough space on the file system for the "
               "selected operation");
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_CID_MISMATCH),
               "The parent virtual disk has been modified since the child was created. The "
               "content ID of the parent virtual disk does not match the corresponding parent "
               "content ID in the child");
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_TOOMANYOPENFILES),
               "Reached the host's limit for open files");
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_INVALIDCHAIN),
               "Invalid disk chain: cannot mix ORN & hosted style disks in the same chain");
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_FALLBACK),
               "The operation needs to fall back to an alternate path,");
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_OBJ_HOSTEDIO_REQUIRED),
               "Object type requires hosted I/O");
}

// Each word is decoded with the shift its code uses: 0x9008 is file result 9 from bit 12, 0x20009
// is errno 2 from bit 16, most others start at bit 8. Details past a layer's last value, such as
// NBD 20 or snapshot 2, get that layer's invalid text. The last row goes through two layers, from
// storage-object class 1 to AIO class 9.
TEST(DivuVovError, TextsOfLowerLayers) {
  const struct {
    uint32_t lowWord;
    const char *expected;
  } cases[] = {
      {DIVUVOV_IOMGR | 9 << 8, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
      {0x9008, FileIO_MsgError(FILEIO_WRITE_ERROR_FBIG)},
      {0x20009, Err_ErrnoToString(ENOENT)},
      {DIVUVOV_CRYPTO | 2 << 8, CryptoError_ToMsgString(CRYPTO_ERROR_UNKNOWN_ALGORITHM)},
      {DIVUVOV_KEYSAFE | 3 << 8, KeySafeError_ToMsgString(KEYSAFE_ERROR_NEED_KEY)},
      {DIVUVOV_NBD | 19 << 8, "@&!*@*@(msg.nbd.NBD_ERR_DIVUVOV)NBD_ERR_DIVUVOV"},
      {DIVUVOV_NBD | 20 << 8, "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {DIVUVOV_THIRDPARTY | 3 << 8, "A required DLL could not be loaded"},
      {DIVUVOV_THIRDPARTY | 13 << 8, "Could not determine DLL version"},
      {DIVUVOV_THIRDPARTY | 14 << 8, "invalid V2IErr"},
      {DIVUVOV_CHANGETRACK | 11 << 8, "Invalid change tracking range "},
      {DIVUVOV_CHANGETRACK | 23 << 8, "Invalid change tracker error code"},
      {DIVUVOV_SNAPSHOT,
       "@&!*@*@(msg.divuvovSnapshot.TOOMANY_LEVELS)The number of snapshot "
       "levels has exceeded supported limits"},
      {DIVUVOV_SNAPSHOT | 1 << 8,
       "@&!*@*@(msg.divuvovSnapshot.TOOMANY_SNAPSHOTS)The number of "
       "snapshots for this file has exceeded supported limits"},
      {DIVUVOV_SNAPSHOT | 2 << 8, "@&!*@*@(msg.divuvovSnapshot.LAST)Invalid snapshot error"},
      {0x348, "@&!*@*@(msg.divuvovSnapshot.LAST)Invalid snapshot error"},
      {DIVUVOV_OBJLIB | 4 << 8, "@&!*@*@(msg.objlib.readeof)Read beyond end of object"},
      {DIVUVOV_OBJLIB | (1 | 9 << 16) << 8,
       "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(DivuVov_Err2MsgString(c.lowWord), c.expected) << std::hex << c.lowWord;
  }
  EXPECT_STREQ(DivuVov_Err2String(DIVUVOV_OBJLIB | 4 << 8), "Read beyond end of object");
  /* Only the low 32 bits are read. */
  EXPECT_STREQ(DivuVov_Err2MsgString(0x9008 | Extra(2)), FileIO_MsgError(FILEIO_WRITE_ERROR_FBIG));
}

TEST(DivuVovError, ZlibTextIsZlibsOwnWithinItsRange) {
  // Z_DATA_ERROR is -3, so the detail is negative. It must neither disturb the code byte nor lose
  // its sign, or the text below would not match zlib's.
  DivuVovError dataError = DivuVov_MakeError(DIVUVOV_ZLIB, static_cast<uint32_t>(Z_DATA_ERROR), 0);
  EXPECT_EQ(DivuVov_ErrorCode(dataError), DIVUVOV_ZLIB);
  EXPECT_STREQ(DivuVov_Err2MsgString(dataError), zError(Z_DATA_ERROR));
  EXPECT_STREQ(DivuVov_Err2MsgString(DivuVov_MakeError(DIVUVOV_ZLIB, Z_NEED_DICT, 0)),
               zError(Z_NEED_DICT));
  /* Values outside zlib's range never reach zError's table. */
  for (int outside : {-7, 3, 1000, -100000}) {
    // The values -7 and 3 lie just past zlib's range of -6 to 2; the larger ones show that
    // distance makes no difference. All get the code's own placeholder text.
    DivuVovError error = DivuVov_MakeError(DIVUVOV_ZLIB, static_cast<uint32_t>(outside), 0);
    EXPECT_STREQ(DivuVov_Err2String(error), "XXX zlib error should follow") << outside;
  }
}

// Asks only that some text comes back, without fixing its wording.
TEST(DivuVovError, PluginTextComesFromTheDiskKit) {
  EXPECT_NE(DivuVov_Err2MsgString(DivuVov_MakeErrorFromPlugin(1, 0)), nullptr);
}

// Global because the log callback is a plain function with no argument for the caller's own data.
std::vector<std::string> gLoggedLines;

// Copies the text into a string, so the line stays readable after the logger's buffer is gone. The
// first argument is not needed.
void CollectLine(int, const char *text) {
  gLoggedLines.emplace_back(text);
}

TEST(DivuVovError, OutOfRangeCodeIsLoggedAndAnsweredInvalid) {
  // Emptied first so that lines from an earlier run in the same process cannot satisfy the checks.
  gLoggedLines.clear();
  Log_SetCallback(CollectLine);
  const char *text = DivuVov_Err2MsgString(0x4D);
  const char *plain = DivuVov_Err2String(0x12FF);
  // Removed before any expectation, so the collector does not stay installed for later tests.
  Log_SetCallback(nullptr);
  EXPECT_STREQ(text, "@&!*@*@(msg.divuvov.invalid)Invalid Divuvov error");
  EXPECT_STREQ(plain, "Invalid Divuvov error");
  bool sawFirst = false;
  bool sawSecond = false;
  for (const std::string &line : gLoggedLines) {
    // Searches within the line, which allows a prefix or suffix, and accumulates with |= so that a
    // later line cannot undo a match.
    sawFirst |= line.find("DIVUVOV-LIB   : Err2MsgString: invalid DivuVovError: 0x4d\n") !=
                std::string::npos;
    // The whole word 0x12ff is logged, not just its code byte 0xff, and under the name
    // Err2MsgString although Err2String was called.
    sawSecond |= line.find("DIVUVOV-LIB   : Err2MsgString: invalid DivuVovError: 0x12ff\n") !=
                 std::string::npos;
  }
  EXPECT_TRUE(sawFirst);
  EXPECT_TRUE(sawSecond);
}

// The sub-code is read from bit 8 and held to the last row when too large: 0x348 has sub-code 3
// and 0x7FFF00 has 0x7FFF, and both answer row 2.
TEST(DivuVovError, SnapshotTextReadsTheSubCode) {
  EXPECT_STREQ(DivuVov_SnapshotErr2String(DIVUVOV_SNAPSHOT | 1 << 8),
               DivuVovSnapshotErrorTable[1].message);
  EXPECT_STREQ(DivuVov_SnapshotErr2String(0x348), DivuVovSnapshotErrorTable[2].message);
  EXPECT_STREQ(DivuVov_SnapshotErr2String(DIVUVOV_SNAPSHOT | 0x7FFF00),
               DivuVovSnapshotErrorTable[2].message);
}

}  // namespace
