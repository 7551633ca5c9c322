/*
 * Tests of the disk kit's error values: the table, lookup and texts, the text rule of
 * QorDivuVov_GetErrorText and every converter.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "crypto.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "nbdClient.h"
#include "qorError.h"

namespace {

/* Collects what the log writes while it lives. */
std::vector<std::string> logLines;

// A plain function has no object to store lines in, so they go to the file-level vector that
// LogCapture reads. The first argument is ignored.
void CollectLine(int, const char *text) {
  logLines.emplace_back(text);
}

// Captures must not overlap: they share logLines, and the first one destroyed removes the callback
// for the other as well. Tests therefore hold one at a time, in the scope whose messages they
// check.
class LogCapture {
 public:
  LogCapture() {
    Log_SetCallback(CollectLine);
    // Lines left by an earlier capture are dropped here, since the destructor only removes the
    // callback and leaves the vector as it is.
    logLines.clear();
  }
  ~LogCapture() { Log_SetCallback(nullptr); }
  // A match anywhere within one logged line is enough, so a test can check the start and end of a
  // message and leave out a part that varies. Text spread over two lines is not found.
  bool Saw(const std::string &line) const {
    for (const std::string &logged : logLines) {
      if (logged.find(line) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  size_t Count() const { return logLines.size(); }
};

// The input is 64 bits wide and signed so that one type holds negative codes, 0xFFFFFFFF and
// disk-library values with an extra word. Each loop casts it to the parameter type of its
// converter.
struct Case {
  int64_t input;
  QorError expected;
};

// Builds a disk-library value with the kind in bits 0-7 and the detail from bit 8 up. The shift is
// done in 32 bits, so a detail has 24 bits of room. Kind(200, 1) is 200 + 256 = 456.
constexpr DivuVovError Kind(uint32_t kind, uint32_t detail = 0) {
  return kind | detail << 8;
}

// Takes over the text, copies it and frees it, so a comparison can be written in one expression
// without a leak. A null text becomes "<null>", which fails the comparison with a readable message
// instead of building a string from null.
std::string Owned(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  QorDivuVov_FreeErrorText(text);
  return copy;
}

/* ---- The table ---- */

TEST(QorErrorTable, RowsCarryTheirNameInTheirMessageId) {
  std::set<std::string> names;
  std::vector<int64_t> codes;
  for (const ErrTableEntry &row : QorErrorTable) {
    ASSERT_NE(row.name, nullptr);
    // insert reports false in second when the name is already there. Names must be unique even
    // though codes need not be.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    codes.push_back(row.code);
    std::string prefix = std::string("@&!*@*@(msg.brenmarErrMsgId.") + row.name + ")";
    std::string message = row.message;
    // compare looks at no more characters than the message has, so a message shorter than the
    // prefix fails here and does not throw.
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    // Something must follow the closing parenthesis, because that remainder is the default text
    // shown when no dictionary translates the id.
    EXPECT_GT(message.size(), prefix.size()) << row.name;
    // Lookup uses just the low 16 bits of a value, so a row with a larger code could never be
    // found by its own code.
    EXPECT_LE(row.code, 0xFFFF) << row.name;
  }
  // Together with the uniqueness check above, this ties the size constant to the real number of
  // rows.
  EXPECT_EQ(names.size(), QOR_ERROR_TABLE_SIZE);
  // One code has two rows: 25.
  std::multiset<int64_t> counted(codes.begin(), codes.end());
  // The loop meets 25 twice and expects a count of 2 both times; any other repeated code would
  // count 2 where 1 is expected.
  for (int64_t code : counted) {
    EXPECT_EQ(counted.count(code), code == 25 ? 2u : 1u) << code;
  }
  // The fixed order, at its ends and where it leaves numeric order.
  EXPECT_STREQ(QorErrorTable[0].name, "QOR_OK");
  EXPECT_STREQ(QorErrorTable[3].name, "QOR_E_GELM");
  EXPECT_STREQ(QorErrorTable[23].name, "QOR_E_OBJECT_NOT_FOUND");
  EXPECT_STREQ(QorErrorTable[26].name, "QOR_E_GELM_NOT_MOUNTED");
  EXPECT_STREQ(QorErrorTable[QOR_ERROR_TABLE_SIZE - 2].name, "QOR_E_NET_HTTP_GENERIC");
  // The failure row stands last, and the test of codes without a row relies on finding it at this
  // index.
  EXPECT_STREQ(QorErrorTable[QOR_ERROR_TABLE_SIZE - 1].name, "QOR_E_FAIL");
  EXPECT_EQ(QorErrorTable[QOR_ERROR_TABLE_SIZE - 1].code, 1);
  EXPECT_STREQ(QorErrorTable[QOR_ERROR_TABLE_SIZE - 1].message,
               "@&!*@*@(msg.brenmarErrMsgId.QOR_E_FAIL)Unknown error");
}

// Comparing row addresses shows that lookup returns the table's own entry and not a copy. Code 25
// is left out of that check because its second row can't be reached by code; the next test covers
// it.
TEST(QorErrorTable, EveryCodeFindsItsFirstRow) {
  for (const ErrTableEntry &row : QorErrorTable) {
    const ErrTableEntry *found = Qor_FindError(static_cast<uint64_t>(row.code));
    EXPECT_EQ(found->code, row.code) << row.name;
    if (row.code != 25) {
      EXPECT_EQ(found, &row) << row.name;
      EXPECT_STREQ(Qor_GetErrorName(static_cast<uint64_t>(row.code)), row.name);
    }
  }
}

// Rows 23 and 26 both carry 25 and the search stops at the first. The name given back for
// QOR_E_GELM_NOT_MOUNTED is therefore that of the other constant, and its text follows the same
// row.
TEST(QorErrorTable, DuplicateCodeFindsTheFirstRow) {
  const ErrTableEntry *row = Qor_FindError(25);
  EXPECT_EQ(row, &QorErrorTable[23]);
  EXPECT_STREQ(Qor_GetErrorName(QOR_E_GELM_NOT_MOUNTED), "QOR_E_OBJECT_NOT_FOUND");
  EXPECT_STREQ(Qor_GetErrorText(QOR_E_GELM_NOT_MOUNTED), "The object was not found");
}

// Code 1 reaches the failure row as its own row, the others as the fallback. 16044 and 16051 are
// also results of Qor_TranslateThirdPartyError, so those two translations read as "Unknown error".
TEST(QorErrorTable, CodesWithoutARowAnswerWithTheFailureRow) {
  const ErrTableEntry *failRow = &QorErrorTable[QOR_ERROR_TABLE_SIZE - 1];
  for (uint64_t code : {1ull, 9999ull, 16044ull, 16051ull, 65535ull}) {
    EXPECT_EQ(Qor_FindError(code), failRow) << code;
    EXPECT_STREQ(Qor_GetErrorName(code), "QOR_E_FAIL") << code;
    EXPECT_STREQ(Qor_GetErrorText(code), "Unknown error") << code;
  }
  // Only the low 16 bits choose the row.
  EXPECT_STREQ(Qor_GetErrorName(0x123400000004ull), "QOR_E_FILE_NOT_FOUND");
  // 0x10004 & 0xFFFF is 4, so bits 16-31 are ignored just like the high word in the line above.
  EXPECT_STREQ(Qor_GetErrorName(0x10004ull), "QOR_E_FILE_NOT_FOUND");
}

// The expected texts have no "@&!*@*@(...)" prefix: Qor_GetErrorText strips the message id that
// the raw table rows carry.
TEST(QorErrorTable, TextsOfTheCodesThisSystemProduces) {
  const struct {
    QorError code;
    const char *text;
  } cases[] = {
      {0, "The operation was successful"},
      {1, "Unknown error"},
      {2, "Memory allocation failed. Out of memory."},
      {3, "One of the parameters was invalid"},
      {4, "A file was not found"},
      {5, "This function cannot be performed because the handle is executing another function"},
      {6, "The operation is not supported"},
      {7, "A file access error occurred on the host or guest operating system"},
      {8,
       "An error occurred while writing a file; the disk is full. Data has not been saved. Free "
       "some disk space and try again"},
      {10, "The operation was canceled"},
      {11, "The file is write-protected"},
      {12, "The file already exists"},
      {13, "You do not have access rights to this file"},
      {15, "The file is already in use"},
      {21, "The file is too big for the filesystem"},
      {24, "Buffer is too small"},
      {1000, "The handle is not a valid QOR object"},
      {14008, "The specified server could not be contacted"},
      {16001, "The disk library has not been initialized"},
      {16006, "The specified virtual disk needs repair"},
      {16052, "The specified key is not found in the disk database"},
      {16053, "One or more required subsystems failed to initialize"},
      {16054, "Invalid connection handle"},
      {16062, "The disk is corrupted and unrepairable."},
      {16063, "The specified file is not a virtual disk"},
      {18000, "Cannot connect to the host"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(Qor_GetErrorText(c.code), c.text) << c.code;
  }
}

TEST(QorErrorTable, TextIsResolvedOnceAndKept) {
  // A row no other test reads, so that its first use happens here.
  char dir[] = "/tmp/qorErrorTest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so dir must be a writable array and not a pointer
  // to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/fr.lexm";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Msg_LoadDictionary reads it.
  std::ofstream(path) << "msg.brenmarErrMsgId.QOR_E_WORKING_COPY_EXISTS = \"Copie existante\"\n";
  ASSERT_TRUE(Msg_LoadDictionary("fr", path.c_str()));
  const char *text = Qor_GetErrorText(QOR_E_WORKING_COPY_EXISTS);
  EXPECT_STREQ(text, "Copie existante");
  // The locale changes after the first read, so the checks below tell a kept text from one that is
  // looked up again.
  Msg_SetLocale(nullptr, "qorErrorTest");
  // The table keeps the first text for the process's life.
  EXPECT_EQ(Qor_GetErrorText(QOR_E_WORKING_COPY_EXISTS), text);
  // EXPECT_EQ on two char pointers compares addresses, so this asks for the very same stored
  // string. A locale argument makes no difference once the text is resolved.
  EXPECT_EQ(Qor_GetErrorText(QOR_E_WORKING_COPY_EXISTS, "en-us"), text);
  std::filesystem::remove_all(dir);
}

// The set must list every file code that has a row, since each row is checked for yes or no. Code
// 8, the full disk, is not among them although its text speaks of writing a file.
TEST(QorErrorTable, FileErrors) {
  const std::set<uint64_t> fileCodes = {4, 7, 11, 12, 13, 15, 21, 22, 20004};
  for (const ErrTableEntry &row : QorErrorTable) {
    uint64_t code = static_cast<uint64_t>(row.code);
    EXPECT_EQ(Qor_IsFileError(code), fileCodes.count(code) == 1) << row.name;
  }
  // A value with a high word is not a file error, even with a file code below.
  EXPECT_FALSE(Qor_IsFileError(uint64_t{25} << 32 | 4));
  // The high word is zero here; the extra bit is bit 16. Unlike the table lookup, which would take
  // 0x10004 for 4, this test compares the whole value.
  EXPECT_FALSE(Qor_IsFileError(0x10004));
}

/* ---- QorDivuVov_GetErrorText ---- */

TEST(QorDivuVovErrorText, HighWordCases) {
  // Each row joins a disk-library value in the high word with a QOR code in the low part. The two
  // halves have different texts, so the answer shows which half was used. The bound is 16071:
  // detail 62 gives 62 * 256 = 15872 plus the kind and can stay within it, while detail 63 starts
  // at 16128 and is past it for any kind.
  const struct {
    uint64_t highWord;
    uint64_t low;
    const char *text;
  } cases[] = {
      // No disk-library value: the table's text.
      {0, QOR_E_FILE_NOT_FOUND, "A file was not found"},
      // A disk-library value in range: its text, whatever the low part.
      {DIVUVOV_INVAL, QOR_E_DISK_INVAL, "One of the parameters supplied is invalid"},
      {DIVUVOV_NOSPACE, QOR_E_FAIL,
       "There is not enough space on the file system for the selected operation"},
      // The disk library answers PLUGIN with the table's text of the code it carries.
      {Kind(DIVUVOV_PLUGIN, QOR_E_OBJECT_IS_BUSY), QOR_E_FAIL,
       "This function cannot be performed because the handle is executing another function"},
      // Last value in range (detail 62, code 15).
      {Kind(DIVUVOV_INVALIDDISK, 62), QOR_E_FAIL, "The file specified is not a virtual disk"},
      // Above 16071, even with a known code byte: the low part's text.
      {16072, QOR_E_FILE_NOT_FOUND, "A file was not found"},
      {Kind(DIVUVOV_INVAL, 63), QOR_E_FILE_NOT_FOUND, "A file was not found"},
      // A code byte above 76: the low part's text.
      {77, QOR_E_CANCELLED, "The operation was canceled"},
      {Kind(200, 1), QOR_E_CANCELLED, "The operation was canceled"},
      // FILEIO keeps its result in bits 12-15, so its value is above the bound.
      {DIVUVOV_FILEIO | FILEIO_FILE_NOT_FOUND << 12, QOR_E_FILE_NOT_FOUND, "A file was not found"},
      {0xFFFFFFFF, QOR_E_DISK_FULL,
       "An error occurred while writing a file; the disk is full. Data has not been saved. Free "
       "some disk space and try again"},
  };
  for (const auto &c : cases) {
    // highWord is a 64-bit field, so shifting it by 32 keeps its bits. Owned frees the text of
    // each case.
    EXPECT_EQ(Owned(QorDivuVov_GetErrorText(c.highWord << 32 | c.low, nullptr)), c.text)
        << c.highWord << " " << c.low;
  }
}

TEST(QorDivuVovErrorText, OnlyTheDefaultLocaleIsServed) {
  // Any named locale is refused with null, even the one Qor_GetErrorText accepts in the table test
  // above. Callers that pass a locale must be ready for null.
  EXPECT_EQ(QorDivuVov_GetErrorText(QOR_E_FILE_NOT_FOUND, "en-us"), nullptr);
  char *first = QorDivuVov_GetErrorText(QOR_E_FILE_NOT_FOUND, nullptr);
  char *second = QorDivuVov_GetErrorText(QOR_E_FILE_NOT_FOUND, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // each caller owns its copy
  EXPECT_STREQ(first, second);
  QorDivuVov_FreeErrorText(first);
  QorDivuVov_FreeErrorText(second);
  // Freeing null is allowed, and Owned depends on that when it is given no text.
  QorDivuVov_FreeErrorText(nullptr);
}

TEST(QorDivuVovErrorText, TranslatedDiskLibraryErrors) {
  // The value keeps the disk-library error's low word above the QOR code.
  DivuVovError notFound = DivuVov_MakeError(DIVUVOV_FILENOTFOUND, 0, 2);
  // The braces widen the kind to 64 bits before the shift; shifting a 32-bit value by 32 is
  // undefined in C++. The 2 passed as the third argument above does not show up in the result.
  EXPECT_EQ(QorDivuVovTranslateDivuVovError(notFound), uint64_t{DIVUVOV_FILENOTFOUND} << 32 | 4);
  // The answer is the disk library's own wording, not the table's "A file was not found" for code
  // 4, because the high word lies within the bound.
  EXPECT_EQ(Owned(QorDivuVov_GetErrorText(QorDivuVovTranslateDivuVovError(notFound), nullptr)),
            "The system cannot find the file specified");

  // FILEIO with "not found" in bits 12-15: the value lies above the text rule's bound, so the
  // text is the table's for the low part.
  DivuVovError fileIO = DIVUVOV_FILEIO | FILEIO_FILE_NOT_FOUND << 12;
  QorError fromFileIO = QorDivuVovTranslateDivuVovError(fileIO);
  EXPECT_EQ(fromFileIO & 0xFFFF, QOR_E_FILE_NOT_FOUND);
  EXPECT_EQ(fromFileIO >> 32, fileIO);
  EXPECT_EQ(Owned(QorDivuVov_GetErrorText(fromFileIO, nullptr)), "A file was not found");
  QorError locked =
      QorDivuVovTranslateDivuVovError(DivuVov_MakeErrorFromFileIO(FILEIO_LOCK_FAILED));
  // The shift binds tighter than the bitwise or, so the lock result sits from bit 12 up beside the
  // kind. The low part, 15, is what picks the text in the next check.
  EXPECT_EQ(locked, uint64_t{DIVUVOV_FILEIO | FILEIO_LOCK_FAILED << 12} << 32 | 15);
  EXPECT_EQ(Owned(QorDivuVov_GetErrorText(locked, nullptr)), "The file is already in use");

  // Success stays a plain zero in both halves, so callers can test the result against 0.
  EXPECT_EQ(QorDivuVovTranslateDivuVovError(0), 0u);
  // A plugin code above 16 bits keeps only its low 16 bits in the low part.
  EXPECT_EQ(QorDivuVovTranslateDivuVovError(Kind(DIVUVOV_PLUGIN, 0x12345)) & 0xFFFFFFFF, 0x2345u);
}

/* ---- Converters ---- */

TEST(QorTranslate, DivuVovErrorByKind) {
  // For most kinds the low byte alone decides, which is why SUCCESS with detail 0x55 is still 0.
  // Some kinds pass their detail on: a CRYPTO or NBD detail gives the same code as its own
  // converter below, FILEIO reads its result from bit 12, SYSTEM reads an errno from bit 16, and
  // PLUGIN returns the detail itself, so a detail of 0 means success. Kinds without a rule give 1.
  const Case cases[] = {
      {Kind(DIVUVOV_SUCCESS), 0},
      {Kind(DIVUVOV_SUCCESS, 0x55), 0},
      {Kind(DIVUVOV_INVAL), 16000},
      {Kind(DIVUVOV_NOINIT), 16001},
      {Kind(DIVUVOV_ASYNC), 0},
      {Kind(DIVUVOV_NOIO), 16002},
      {Kind(DIVUVOV_PARTIALCHAIN), 16003},
      {Kind(DIVUVOV_RDONLY), 11},
      {Kind(DIVUVOV_IOMGR, AIOMGR_ERROR_SECTORCHECK), 14004},
      {Kind(DIVUVOV_IOMGR, AIOMGR_ERROR_ENDOFFILE), 14005},
      {DIVUVOV_FILEIO | FILEIO_LOCK_FAILED << 12, 15},
      {DIVUVOV_FILEIO | FILEIO_WRITE_ERROR_NOSPC << 12, 8},
      {DIVUVOV_SYSTEM | ENOTEMPTY << 16, 20006},
      {Kind(DIVUVOV_CRYPTO, CRYPTO_ERROR_BAD_PASSWORD), 17005},
      {Kind(DIVUVOV_KEYSAFE, KEYSAFE_ERROR_LOCKED), 17010},
      {Kind(DIVUVOV_TOOBIGFORFS), 21},
      {Kind(DIVUVOV_NOSPACE), 8},
      {Kind(DIVUVOV_NEEDSREPAIR), 16006},
      {Kind(DIVUVOV_INVALIDDISK), 16063},
      {Kind(DIVUVOV_PERMISSIONS), 13},
      {Kind(DIVUVOV_OUTOFRANGE), 16007},
      {Kind(DIVUVOV_CID_MISMATCH), 16008},
      {Kind(DIVUVOV_CANTSHRINK), 16009},
      {Kind(DIVUVOV_INVALIDDEVICE), 14003},
      {Kind(DIVUVOV_PARTMISMATCH), 16010},
      {Kind(DIVUVOV_UNSUPPORTEDDISKVERSION), 16011},
      {Kind(DIVUVOV_OPENPARENT), 16012},
      {Kind(DIVUVOV_NOTSUPPORTED), 16013},
      {Kind(DIVUVOV_FILENOTFOUND), 4},
      {Kind(DIVUVOV_NEEDKEY), 16014},
      {Kind(DIVUVOV_NOKEYOVERRIDE), 16015},
      {Kind(DIVUVOV_NOTENCRYPTED), 16016},
      {Kind(DIVUVOV_NOKEY), 16017},
      {Kind(DIVUVOV_INVALIDPARTITIONTABLE), 16018},
      {Kind(DIVUVOV_NOTNORMAL), 16019},
      {Kind(DIVUVOV_NOTENCDESC), 16020},
      {Kind(DIVUVOV_CANCELLED), 10},
      {Kind(DIVUVOV_NBD, NBD_ERR_LOST_CONNECTION), 14011},
      {Kind(DIVUVOV_NOTZELT), 16022},
      {Kind(DIVUVOV_BLKLSTDEPRECATED), 1},
      {Kind(DIVUVOV_RAWTOOBIG), 16024},
      {Kind(DIVUVOV_FILENOPERMISSION), 13},
      {Kind(DIVUVOV_FILEEXISTS), 12},
      {Kind(DIVUVOV_TOOMANYOPENFILES), 16027},
      {Kind(DIVUVOV_TOOMANYREDO), 16028},
      {Kind(DIVUVOV_RAWTOOSMALL), 16029},
      {Kind(DIVUVOV_INVALIDCHAIN), 16030},
      {Kind(DIVUVOV_THIRDPARTY, 7), 16049},
      {Kind(DIVUVOV_NAMETOOLONG), 1},
      {Kind(DIVUVOV_ZLIB, 3), 1},
      {Kind(DIVUVOV_CHANGETRACK, 1), 1},
      {Kind(DIVUVOV_ENCODING), 16061},
      {Kind(DIVUVOV_PLUGIN, QOR_E_MNTAPI_DAEMON), 24019},
      {Kind(DIVUVOV_PLUGIN, 0), 0},
      {Kind(DIVUVOV_NODEVICE), 16065},
      {Kind(DIVUVOV_UNSUPPORTEDDEVICE), 16066},
      {Kind(DIVUVOV_FALLBACK), 1},
      {Kind(DIVUVOV_DIGEST), 1},
      {Kind(DIVUVOV_CAPACITY_MISMATCH), 16067},
      {Kind(DIVUVOV_PARENT_NOTALLOWED), 16068},
      {Kind(DIVUVOV_ATTACH_ROOTLINK), 16069},
      {Kind(DIVUVOV_OPENRDONLY), 1},
      {Kind(DIVUVOV_BUSY), 5},
      {Kind(DIVUVOV_SNAPSHOT, DIVUVOV_SNAPSHOT_TOOMANY_LEVELS), 13021},
      {Kind(DIVUVOV_SNAPSHOT, DIVUVOV_SNAPSHOT_TOOMANY_SNAPSHOTS), 13019},
      {Kind(DIVUVOV_SNAPSHOT, 2), 13000},
      {Kind(DIVUVOV_RAWDISKINUSE), 1},
      {Kind(DIVUVOV_OBJLIB, 1), 1},
      {Kind(DIVUVOV_OBJ_HOSTEDIO_REQUIRED), 1},
      {77, 1},
      {255, 1},
      // The extra word does not matter.
      {static_cast<int64_t>(uint64_t{0xDEAD} << 32 | DIVUVOV_NOSPACE), 8},
  };
  for (const Case &c : cases) {
    // This converter returns the QOR code alone; QorDivuVovTranslateDivuVovError is the one that
    // puts the disk-library value above it. Inputs are printed in hex because kind and detail are
    // bit fields.
    EXPECT_EQ(Qor_TranslateDivuVovError(static_cast<DivuVovError>(c.input)), c.expected)
        << std::hex << c.input;
  }
}

TEST(QorTranslate, IoMgrError) {
  // The class is in the low bits and its detail starts at bit 16. ERRNO and FILEIO hand that
  // detail to the matching converter, so ENOSPC << 16 ends as 8 and a missing permission as 13.
  const Case cases[] = {
      {AIOMGR_ERROR_SUCCESS, 0},
      {AIOMGR_ERROR_ASYNC, 0},
      {AIOMGR_ERROR_ERRNO | ENOSPC << 16, 8},
      {AIOMGR_ERROR_FILEIO | FILEIO_NO_PERMISSION << 16, 13},
      {AIOMGR_ERROR_INVALID, 1},
      {AIOMGR_ERROR_SECTORCHECK, 14004},
      {AIOMGR_ERROR_ENDOFFILE, 14005},
      {AIOMGR_ERROR_CORRUPT, 1},
      {AIOMGR_ERROR_RDONLY, 1},
      {AIOMGR_ERROR_HTTP, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateIoMgrError(static_cast<uint32_t>(c.input)), c.expected) << c.input;
  }
  // Through the disk library's value: the AIO class in bits 8-15.
  EXPECT_EQ(Qor_TranslateDivuVovError(Kind(DIVUVOV_IOMGR, AIOMGR_ERROR_ERRNO | EACCES << 16)), 13u);
}

TEST(QorTranslate, FileIOError) {
  // A full disk and an exhausted quota share code 8. Values without a rule, such as 0xFFFFFFFF,
  // give 1 and never 0, so an unknown result is not mistaken for success.
  const Case cases[] = {
      {FILEIO_SUCCESS, 0},
      {FILEIO_CANCELLED, 10},
      {FILEIO_ERROR, 1},
      {FILEIO_OPEN_ERROR_EXIST, 12},
      {FILEIO_LOCK_FAILED, 15},
      {FILEIO_READ_ERROR_EOF, 14005},
      {FILEIO_FILE_NOT_FOUND, 4},
      {FILEIO_NO_PERMISSION, 13},
      {FILEIO_FILE_NAME_TOO_LONG, 20004},
      {FILEIO_WRITE_ERROR_FBIG, 21},
      {FILEIO_WRITE_ERROR_NOSPC, 8},
      {FILEIO_WRITE_ERROR_DQUOT, 8},
      {FILEIO_ERROR_LAST, 1},
      {0xFFFFFFFF, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateFileIOError(static_cast<uint32_t>(c.input)), c.expected) << c.input;
  }
}

TEST(QorTranslate, Errno) {
  // An errno of 0 gives 1, not 0: the caller has already seen a failure, and a missing errno must
  // not turn it into success.
  const Case cases[] = {
      {EPERM, 13},
      {EACCES, 13},
      {ENOENT, 4},
      {ENODEV, 4},
      {ESRCH, 20003},
      {EAGAIN, 5},
      {EBUSY, 5},
      {ENOMEM, 2},
      {ELOOP, 22},
      {EEXIST, 12},
      {ENOTDIR, 20002},
      {EISDIR, 20001},
      {EINVAL, 3},
      {EMSGSIZE, 3},
      {EFBIG, 21},
      {ENOSPC, 8},
      {ENAMETOOLONG, 20004},
      {ENOTEMPTY, 20006},
      {EIO, 7},
      {ENFILE, 7},
      {EMFILE, 7},
      {EROFS, 7},
      {EMLINK, 7},
      {ENOBUFS, 7},
      {ETIMEDOUT, 7},
      {0, 1},
      {EPIPE, 1},
      {-1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateErrno(static_cast<int>(c.input)), c.expected) << c.input;
    // Both functions must agree on every errno; the next test shows that they log under different
    // names.
    EXPECT_EQ(Qor_TranslateSystemError(static_cast<int>(c.input)), c.expected) << c.input;
  }
}

TEST(QorTranslate, ErrnoLogsItsSummaryEvenForZero) {
  LogCapture log;
  EXPECT_EQ(Qor_TranslateErrno(0), QOR_E_FAIL);
  // Exactly one line means that the separate "errno = " line is absent for 0, while the summary is
  // still written.
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_TRUE(log.Saw("Brenmar operation failed with system error: "));
  EXPECT_TRUE(log.Saw(" (0), translated to 1\n"));

  // The same capture goes on, so its lines are cleared to make the count of 2 below refer to EIO
  // alone.
  logLines.clear();
  EXPECT_EQ(Qor_TranslateErrno(EIO), QOR_E_FILE_ERROR);
  EXPECT_TRUE(log.Saw("Qor_TranslateErrno: errno = 5\n"));
  // The system's wording for EIO is fetched at run time, since strerror's text depends on the C
  // library and locale. The 5 is the errno, the 7 the translated code.
  EXPECT_TRUE(log.Saw(std::string("Brenmar operation failed with system error: ") + strerror(EIO) +
                      " (5), translated to 7\n"));
  EXPECT_EQ(log.Count(), 2u);

  logLines.clear();
  EXPECT_EQ(Qor_TranslateSystemError(EROFS), QOR_E_FILE_ERROR);
  // The numbers in these log checks are Linux errno values; EROFS is 30 there.
  EXPECT_TRUE(log.Saw("Qor_TranslateSystemError: errno = 30\n"));
}

TEST(QorTranslate, CryptoError) {
  // The library's generic failure has its own code, 17008, while an unknown error, a lock failure
  // and an unlisted value such as -1 give 1.
  const Case cases[] = {
      {CRYPTO_ERROR_SUCCESS, 0},
      {CRYPTO_ERROR_OPERATION_FAILED, 17008},
      {CRYPTO_ERROR_UNKNOWN_ALGORITHM, 17000},
      {CRYPTO_ERROR_BAD_BUFFER_SIZE, 17001},
      {CRYPTO_ERROR_INVALID_OPERATION, 17002},
      {CRYPTO_ERROR_NOMEM, 2},
      {CRYPTO_ERROR_NEED_PASSWORD, 17004},
      {CRYPTO_ERROR_BAD_PASSWORD, 17005},
      {CRYPTO_ERROR_IO_ERROR, 7},
      {CRYPTO_ERROR_UNKNOWN_ERROR, 1},
      {CRYPTO_ERROR_NAME_NOT_FOUND, 17006},
      {CRYPTO_ERROR_NO_CRYPTO, 17007},
      {CRYPTO_ERROR_LOCK_FAILURE, 1},
      {-1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateCryptoError(static_cast<int>(c.input)), c.expected) << c.input;
  }
  LogCapture log;
  // The result is discarded because the log line is what counts. The 8 in it is the crypto error's
  // own number; the translated code is 7.
  Qor_TranslateCryptoError(CRYPTO_ERROR_IO_ERROR);
  EXPECT_TRUE(log.Saw("Qor_TranslateCryptoError: crypto error = 8\n"));
}

TEST(QorTranslate, KeySafeError) {
  // FAILED and UNKNOWN both give 17008, so the difference between them is lost in translation.
  // Numbers without a rule, such as 11 and -1, give 1.
  const Case cases[] = {
      {KEYSAFE_ERROR_SUCCESS, 0},
      {KEYSAFE_ERROR_MEM, 2},
      {KEYSAFE_ERROR_FAILED, 17008},
      {KEYSAFE_ERROR_NEED_KEY, 17004},
      {KEYSAFE_ERROR_BAD_FORMAT, 17009},
      {KEYSAFE_ERROR_UNKNOWN, 17008},
      {KEYSAFE_ERROR_LOCKED, 17010},
      {KEYSAFE_ERROR_EMPTY, 17011},
      {KEYSAFE_ERROR_IO, 7},
      {KEYSAFE_ERROR_LOCATOR, 17012},
      {KEYSAFE_ERROR_PARAM, 3},
      {11, 1},
      {-1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateKeySafeError(static_cast<int>(c.input)), c.expected) << c.input;
  }
  LogCapture log;
  Qor_TranslateKeySafeError(KEYSAFE_ERROR_IO);
  EXPECT_TRUE(log.Saw("Qor_TranslateKeySafeError: key safe error = 8\n"));
}

TEST(QorTranslate, NbdError) {
  // Several network errors share a code: a device server error reads as the socket error 14010,
  // and hash file creation, hash file I/O and failed writes all become 7. The original number then
  // survives just in the log, as the check after the loop shows for 17.
  const Case cases[] = {
      {NBD_ERR_SUCCESS, 0},
      {NBD_ERR_GENERIC, 1},
      {NBD_ERR_INVALID_INPUT, 3},
      {NBD_ERR_INSUFFICIENT_RESOURCES, 2},
      {NBD_ERR_SYSTEM_CALL, 1},
      {NBD_ERR_MALFORMED_NAME, 3},
      {NBD_ERR_HANDSHAKE, 14006},
      {NBD_ERR_SOCKET_CREATION, 14007},
      {NBD_ERR_HOSTNAME_LOOKUP, 14008},
      {NBD_ERR_NETWORK_CONNECT, 14009},
      {NBD_ERR_SOCKET_IO, 14010},
      {NBD_ERR_DEVICE_SERVER, 14010},
      {NBD_ERR_LOST_CONNECTION, 14011},
      {NBD_ERR_HASHFILE_VOLUME, 14012},
      {NBD_ERR_HASHFILE_CREATION, 7},
      {NBD_ERR_HASHFILE_INIT, 14013},
      {NBD_ERR_HASHFILE_IO, 7},
      {NBD_ERR_WRITE_FAILED, 7},
      {NBD_ERR_NOT_IMPLEMENTED, 1},
      {NBD_ERR_DIVUVOV, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateNbdError(static_cast<int>(c.input)), c.expected) << c.input;
  }
  LogCapture log;
  Qor_TranslateNbdError(NBD_ERR_WRITE_FAILED);
  EXPECT_TRUE(log.Saw("Qor_TranslateNbdError: received Nbd Error 17\n"));
}

TEST(QorTranslate, ThirdPartyError) {
  // The codes do not follow the order of the inputs: 2 gives 16046 and 3 gives 16045, so this
  // mapping can't be replaced by adding an offset.
  const Case cases[] = {
      {0, 0},     {1, 16044}, {2, 16046}, {3, 16045}, {4, 2},  {5, 16048}, {6, 3},
      {7, 16049}, {8, 16050}, {9, 16051}, {10, 13},   {11, 1}, {-1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateThirdPartyError(static_cast<int>(c.input)), c.expected) << c.input;
  }
}

TEST(QorTranslate, SnapshotError) {
  // The sub-code matters for kind 3, where it is a file I/O result, and for kind 5, where it is a
  // disk-library value. It goes through that converter first, and an answer of 1 is replaced by a
  // more telling code. {5, DIVUVOV_NOSPACE} gives 8, but DIVUVOV_DIGEST would give 1 and becomes
  // 13002; FILEIO_ERROR becomes 7 in the same way. Kind 0 is success whatever its sub-code.
  const struct {
    SnapshotError error;
    QorError expected;
  } cases[] = {
      {{0, 0}, 0},
      {{0, 0x100}, 0},
      {{1, 0}, 13000},
      {{2, 0}, 2},
      {{3, FILEIO_FILE_NOT_FOUND}, 4},
      {{3, FILEIO_ERROR}, 7},  // no rule for the generic result: a file error
      {{3, 99}, 7},
      {{4, 0}, 13001},
      {{5, DIVUVOV_NOSPACE}, 8},
      {{5, DIVUVOV_DIGEST}, 13002},  // no rule for the disk error: a snapshot disk error
      {{6, 0}, 4002},
      {{7, 0}, 4},
      {{8, 0}, 13004},
      {{9, 0}, 13005},
      {{10, 0}, 13006},
      {{11, 0}, 13007},
      {{12, 0}, 13008},
      {{13, 0}, 13009},
      {{14, 0}, 13010},
      {{15, 0}, 13011},
      {{16, 0}, 13012},
      {{17, 0}, 4},
      {{18, 0}, 13013},
      {{19, 0}, 4003},
      {{20, 0}, 13014},
      {{21, 0}, 13015},
      {{22, 14}, 1},
      {{23, 0}, 1},
      {{32, 0}, 1},
      {{33, 0}, 13018},
      {{34, 0}, 8},
      {{35, 0}, 13019},
      {{36, 0}, 13020},
      {{37, 0}, 13003},
      {{38, 0}, 5},
      {{39, 0}, 13022},
      {{40, 0}, 13023},
      {{41, 0}, 1},
      {{42, 0}, 1},
      {{43, 0}, 13025},
      {{44, 0}, 1},
      {{45, 0}, 1},
      {{0xFFFFFFFF, 0}, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Qor_TranslateSnapshotError(c.error), c.expected)
        << c.error.kind << "/" << c.error.subCode;
  }
  LogCapture log;
  // The log keeps the raw result, 2, which the returned code 7 no longer shows.
  Qor_TranslateSnapshotError({SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR});
  EXPECT_TRUE(log.Saw("Qor_TranslateSnapshotError: file IO error = 2\n"));
}

TEST(QorTranslate, RuskError) {
  // Different inputs fall together here: 8 and 11 both mean missing access rights (13), and 5 and
  // 6 both give the file error 7. Number 15 has no rule and gives 1.
  const Case cases[] = {
      {0, 0},  {1, 4},  {2, 1},  {3, 1},   {4, 12}, {5, 7},  {6, 7},      {7, 1},
      {8, 13}, {9, 22}, {10, 1}, {11, 13}, {12, 8}, {13, 6}, {14, 20004}, {15, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateRuskError(static_cast<int>(c.input)), c.expected) << c.input;
  }
  LogCapture log;
  Qor_TranslateRuskError(6);
  EXPECT_TRUE(log.Saw("Qor_TranslateRuskError: rusk error = 6\n"));
}

TEST(QorTranslate, GelmError) {
  // 0, 1 and 2 all count as success, so a caller must not treat a nonzero input as a failure.
  // Unlike the converters above, this one answers 16 for a value such as -100, while 1 is the
  // explicit answer for -57, -44 and -1.
  const Case cases[] = {
      {0, 0},      {1, 0},      {2, 0},      {3, 16},     {-65, 3042}, {-58, 4002}, {-57, 1},
      {-44, 1},    {-1, 1},     {-55, 4},    {-54, 30},   {-51, 3006}, {-45, 3006}, {-41, 3006},
      {-33, 3006}, {-32, 3006}, {-31, 3006}, {-14, 3006}, {-48, 10},   {-46, 3041}, {-39, 13},
      {-38, 13},   {-37, 13},   {-21, 31},   {-7, 2},     {-6, 3},     {-2, 16},    {-100, 16},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateGelmError(static_cast<int>(c.input)), c.expected) << c.input;
  }
}

TEST(QorTranslate, ConnectErrorAndLoginText) {
  // Most numbers, 15 among them, give 3008. Number 4 gives 3014, the code that the matching login
  // text below produces too.
  const Case cases[] = {{0, 0}, {1, 3008}, {2, 14010}, {3, 3008}, {4, 3014}, {15, 3008}};
  for (const Case &c : cases) {
    EXPECT_EQ(Qor_TranslateConnectError(static_cast<int>(c.input)), c.expected) << c.input;
  }
  EXPECT_EQ(Qor_TranslateLoginText("530 Login (username/password) incorrect\r\n"), 3014u);
  // The shorter wording is not recognized; it gives 16, as do an empty and a null text.
  EXPECT_EQ(Qor_TranslateLoginText("530 Login incorrect"), 16u);
  EXPECT_EQ(Qor_TranslateLoginText(""), 16u);
  EXPECT_EQ(Qor_TranslateLoginText(nullptr), 16u);
}

TEST(QorTranslate, MsgPostError) {
  // Rules are tried in a fixed order on parts of the text, so a text that fits two rules shows
  // which one prevails. The full data blocks rule sets 8 but lets the search go on, so "Out of
  // memory" after it changes the answer to 3011. Other matches end the search. The bare swap file
  // message has no translation, yet with "Busy: " in front it gives 15.
  const struct {
    const char *text;
    bool matched;
    QorError expected;
    const char *fileName;
  } cases[] = {
      {"The configuration file does not specify a guest operating system.", true, 3010, nullptr},
      {"Not enough physical memory is available to power on this virtual machine.", true, 3011,
       nullptr},
      {"Disk: No free data blocks.", true, 8, nullptr},
      // A later rule overrides the full disk.
      {"No free data blocks. Device or resource busy", true, 15, nullptr},
      {"No free data blocks. Out of memory", true, 3011, nullptr},
      {"This virtual machine is configured to run with 2 CPUs, but the host only has 1 CPU", true,
       3013, nullptr},
      {"The system cannot find the virtual disk '/vm/disk.plax'.", true, 4, "/vm/disk.plax"},
      {"cannot find the virtual disk", true, 4, nullptr},
      {"open: Device or resource busy", true, 15, nullptr},
      {"Cannot open the disk 'a.plax'. Reason: Failed to lock the file", true, 15, "a.plax"},
      {"Unable to enter Fault Tolerance mode.", true, 3039, nullptr},
      {"Unable to enter Record/Replay mode.", true, 3039, nullptr},
      {"Cannot power on virtual machine: Too many virtual machines.", true, 5006, nullptr},
      {"Busy: Failed to initialize swap file", true, 15, nullptr},
      {"Failed to initialize swap file", false, 0, nullptr},
      {"write: No space left on device", true, 8, nullptr},
      {"Out of memory", true, 3011, nullptr},
      {"Lock was not free", true, 15, nullptr},
      // The first matching rule wins.
      {"Lock was not free. No space left on device", true, 8, nullptr},
      {"Something else went wrong", false, 0, nullptr},
  };
  for (const auto &c : cases) {
    // The high word starts with all bits set, so a converter that wrote just the low half would
    // fail the comparison below.
    QorError error = 0xFFFFFFFF00000000ull;
    char *fileName = nullptr;
    // A new capture for each case empties the lines, so the "No translation found" message of an
    // earlier case can't satisfy a later one.
    LogCapture log;
    EXPECT_EQ(Qor_TranslateMsgPostError(c.text, &error, &fileName), c.matched) << c.text;
    if (c.matched) {
      EXPECT_EQ(error, c.expected) << c.text;  // the high word is cleared
    } else {
      EXPECT_TRUE(log.Saw(std::string("Qor_TranslateMsgPostError: No translation found for error "
                                      "message \"") +
                          c.text + "\".\n"))
          << c.text;
    }
    // EXPECT_STREQ takes two null pointers as equal, so this also checks that no name is given
    // where none is expected.
    EXPECT_STREQ(fileName, c.fileName) << c.text;
    // The name is the caller's to release with free, which does nothing for null.
    free(fileName);
  }
  // Without a place for the name, the match still counts.
  QorError error = 0;
  EXPECT_TRUE(Qor_TranslateMsgPostError("cannot find the virtual disk 'x'", &error, nullptr));
  EXPECT_EQ(error, 4u);
  // A null text or no place for the code counts as no match, even where the text itself has a
  // rule.
  EXPECT_FALSE(Qor_TranslateMsgPostError(nullptr, &error, nullptr));
  EXPECT_FALSE(Qor_TranslateMsgPostError("Out of memory", nullptr, nullptr));
}

TEST(QorTranslate, FileNameFromMsgPostError) {
  // The name is what stands between the first two quotes. A single quote mark or an empty pair
  // yields no name.
  const struct {
    const char *text;
    const char *name;
  } cases[] = {
      {"Failed to lock the file 'disk-s001.plax' now", "disk-s001.plax"},
      {"'first' and 'second'", "first"},
      {"no quote at all", nullptr},
      {"only 'one quote", nullptr},
      {"an empty '' span", nullptr},
      {"'", nullptr},
  };
  for (const auto &c : cases) {
    // A start value of null would hide a function that leaves the pointer untouched in the cases
    // that expect null.
    char *name = reinterpret_cast<char *>(0x1);  // overwritten in every case
    // A text without a name is no error: the result is QOR_OK and the null pointer alone says that
    // nothing was found.
    EXPECT_EQ(Qor_GetFileNameFromMsgPostError(c.text, &name), QOR_OK) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
    free(name);
  }
  LogCapture log;
  char *name = nullptr;
  EXPECT_EQ(Qor_GetFileNameFromMsgPostError(nullptr, &name), QOR_E_INVALID_ARG);
  EXPECT_EQ(Qor_GetFileNameFromMsgPostError("'a'", nullptr), QOR_E_INVALID_ARG);
  // One matching line is enough for Saw, so this shows that at least one of the two refused calls
  // was logged.
  EXPECT_TRUE(log.Saw("Qor_GetFileNameFromMsgPostError: QOR_E_INVALID_ARG\n"));
}

}  // namespace
