/*
 * Tests of snapshot error values: the kinds' texts and the converters from lower layers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "snapshotError.h"

namespace {

// The kind and sub-code a converter should give. Both are plain integers, so a table row can mix
// named constants with bare numbers such as 12 or 1000.
struct Expected {
  uint32_t kind;
  uint32_t subCode;
};

// Compares both halves with EXPECT rather than ASSERT, so a wrong kind still lets the sub-code be
// reported and the caller's loop goes on. A failure is reported at a line of this helper, not at
// the table row, which is why what must identify the input.
void ExpectError(SnapshotError actual, Expected expected, const std::string &what) {
  EXPECT_EQ(actual.kind, expected.kind) << what;
  EXPECT_EQ(actual.subCode, expected.subCode) << what;
}

TEST(SnapshotErrorTable, KindsCarryTheirTagInTheirMessageId) {
  // The kind doubles as the index into the table, so a row inserted or dropped in the middle
  // shifts the later rows and fails the row.code check.
  for (uint32_t kind = 0; kind < SNAPSHOT_ERROR_KIND_COUNT; kind++) {
    const ErrTableEntry &row = SnapshotErrorTable[kind];
    EXPECT_EQ(row.code, kind);
    // Fatal, because the name is appended to a std::string next and a null pointer there is
    // undefined behaviour.
    ASSERT_NE(row.name, nullptr);
    std::string prefix = std::string("@&!*@*@(msg.snapshot.error-") + row.name + ")";
    std::string message = row.message;
    // Looks at the head of the message only. For the row named DUMPER the head must be
    // "@&!*@*@(msg.snapshot.error-DUMPER)"; a message shorter than that compares unequal as well.
    ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
    // Strictly greater: a message that ends with its id would leave no text for a reader.
    EXPECT_GT(message.size(), prefix.size()) << kind;
  }
}

TEST(SnapshotErrorText, KindsWithoutALowerLayer) {
  const struct {
    uint32_t kind;
    const char *text;
  } cases[] = {
      {0, "The operation completed successfully"},
      {1, "One of the parameters is invalid"},
      {2, "Out of memory"},
      {4, "Unable to open the snapshot file"},
      {12, "The state of the virtual machine has not changed since the last snapshot operation"},
      {17, "The filename is incorrect"},
      {18, "Cannot snapshot all metadata files"},
      {27,
       "This virtual machine is partially synchronized from an earlier session. To avoid "
       "corruption of this virtual machine, return to the earlier session and finish the "
       "synchronization process"},
      {41, "The specified snapshot is not revertable"},
      {42, "The snapshot tree is in an uncommitted state"},
      {44, "No NVRAM in this snapshot"},
  };
  for (const auto &c : cases) {
    // The sub-code does not matter for these kinds.
    EXPECT_STREQ(Snapshot_Err2String({c.kind, 77}), c.text) << c.kind;
  }
  // Snapshot_Err2MsgString keeps the message id in front, while Snapshot_Err2String above gives
  // just the words after the closing parenthesis.
  EXPECT_STREQ(Snapshot_Err2MsgString({SNAPSHOT_ERROR_NONVRAM, 0}),
               "@&!*@*@(msg.snapshot.error-NONVRAM)No NVRAM in this snapshot");
  EXPECT_STREQ(Snapshot_Err2MsgString({SNAPSHOT_ERROR_DUMPER, 0}),
               "@&!*@*@(msg.snapshot.error-DUMPER)Unable to open the snapshot file");
}

TEST(SnapshotErrorText, KindsAboveTheTableAreInvalid) {
  // 44 still has a text in the test above, so 45 is the first kind outside. The last two values
  // are negative when read as a signed int, so a bound checked in signed arithmetic would let them
  // index the table.
  for (uint32_t kind : {45u, 46u, 1000u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(Snapshot_Err2MsgString({kind, 0}),
                 "@&!*@*@(msg.snapshot.error.invalid)Invalid snapshot error")
        << kind;
    EXPECT_STREQ(Snapshot_Err2String({kind, 3}), "Invalid snapshot error") << kind;
  }
}

// For these three kinds the sub-code selects the text, and the lower layer supplies it. An ENCFILE
// error may carry a FileIO number: FILEIO_NO_PERMISSION then yields FileIO's message, id included.
TEST(SnapshotErrorText, LowerLayerKindsGiveTheLowerLayersText) {
  const struct {
    SnapshotError error;
    const char *msgString;
  } cases[] = {
      // FileIO's own text, also for success: not the table's "File I/O problem".
      {{SNAPSHOT_ERROR_FILEIO, FILEIO_SUCCESS}, "@&!*@*@(msg.fileio.success)Success"},
      {{SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NOT_FOUND},
       "@&!*@*@(msg.fileio.notfound)Could not find the file"},
      // FileIO has no text for its end marker (it would panic) nor beyond it.
      {{SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR_LAST}, "@&!*@*@(msg.fileio.unknown)Unknown error"},
      {{SNAPSHOT_ERROR_FILEIO, 0xFFFFFFFF}, "@&!*@*@(msg.fileio.unknown)Unknown error"},
      {{SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_NOSPACE},
       "@&!*@*@(msg.divuvov.NOSPACE)There is not enough space on the file system for the "
       "selected operation"},
      {{SNAPSHOT_ERROR_ENCFILE, FILEIO_NO_PERMISSION},
       "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file"},
  };
  for (const auto &c : cases) {
    // Several rows share a kind, so the failure message prints kind and sub-code together.
    EXPECT_STREQ(Snapshot_Err2MsgString(c.error), c.msgString)
        << c.error.kind << "/" << c.error.subCode;
  }
  EXPECT_STREQ(Snapshot_Err2String({SNAPSHOT_ERROR_FILEIO, FILEIO_SUCCESS}), "Success");
  // Compared with the lower layer's own function instead of a literal, so a change of its wording
  // does not break this test.
  EXPECT_STREQ(Snapshot_Err2String({SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_CANCELLED}),
               DivuVov_Err2String(DIVUVOV_CANCELLED));
  // The upper bound is itself a real code and is included, unlike FILEIO_ERROR_LAST, which is an
  // end marker.
  for (int code = ENCFILE_ERROR_BAD_MAGIC; code <= ENCFILE_ERROR_NEED_KEY; code++) {
    SnapshotError error = {SNAPSHOT_ERROR_ENCFILE, static_cast<uint32_t>(code)};
    EXPECT_STREQ(Snapshot_Err2MsgString(error), EncFile_MsgError(code)) << code;
    EXPECT_STREQ(Snapshot_Err2String(error), EncFile_ErrorToString(code)) << code;
  }
}

TEST(SnapshotErrorConvert, FromFileIO) {
  ExpectError(SnapshotErrorFromFileIO(FILEIO_SUCCESS), {0, 0}, "success");
  // The loop runs over int because an unscoped or scoped enum has no built-in increment; the value
  // is cast back for the call. Success is checked apart, since it turns into kind 0 rather than
  // into a FILEIO error with sub-code 0.
  for (int result = FILEIO_CANCELLED; result < FILEIO_ERROR_LAST; result++) {
    ExpectError(SnapshotErrorFromFileIO(static_cast<FileIOResult>(result)),
                {SNAPSHOT_ERROR_FILEIO, static_cast<uint32_t>(result)}, std::to_string(result));
  }
}

// One number range serves two layers: 0 is success, values below 12 are FileIO results and those
// from 12 up are EncFile's own. The rows 11 and 12 pin that border, and 1000 shows that a large
// code is passed on rather than rejected.
TEST(SnapshotErrorConvert, FromEncFile) {
  const struct {
    EncFileResult result;
    Expected expected;
  } cases[] = {
      {0, {0, 0}},
      {FILEIO_FILE_NOT_FOUND, {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NOT_FOUND}},
      {11, {SNAPSHOT_ERROR_FILEIO, 11}},
      {12, {SNAPSHOT_ERROR_ENCFILE, 12}},
      {ENCFILE_ERROR_NEED_KEY, {SNAPSHOT_ERROR_ENCFILE, ENCFILE_ERROR_NEED_KEY}},
      {1000, {SNAPSHOT_ERROR_ENCFILE, 1000}},
      // Below 12 as a signed number: taken as a FileIO result.
      {-1, {SNAPSHOT_ERROR_FILEIO, 0xFFFFFFFF}},
  };
  for (const auto &c : cases) {
    ExpectError(SnapshotErrorFromEncFile(c.result), c.expected, std::to_string(c.result));
  }
}

// The input has 64 bits. Its lowest byte decides between success and failure, and its low 32 bits
// become the sub-code. A FileIO result packed in from bit 12 stays inside the sub-code, so the
// kind remains DIVUVOV and does not become FILEIO.
TEST(SnapshotErrorConvert, FromDivuVov) {
  const struct {
    DivuVovError error;
    Expected expected;
  } cases[] = {
      {0, {0, 0}},
      {DIVUVOV_NOSPACE, {SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_NOSPACE}},
      {DIVUVOV_FILEIO | FILEIO_FILE_NOT_FOUND << 12,
       {SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_FILEIO | FILEIO_FILE_NOT_FOUND << 12}},
      // The extra word is dropped.
      {uint64_t{0x1234} << 32 | DIVUVOV_CANCELLED, {SNAPSHOT_ERROR_DIVUVOV, DIVUVOV_CANCELLED}},
      // A zero code byte is success, its word kept as sub-code.
      {0x4500, {SNAPSHOT_ERROR_SUCCESS, 0x4500}},
      {uint64_t{7} << 32, {0, 0}},
  };
  for (const auto &c : cases) {
    ExpectError(SnapshotErrorFromDivuVov(c.error), c.expected, std::to_string(c.error));
  }
}

// Errno values without a mapping of their own, such as EIO and ENOTDIR, end as NOPERM with
// sub-code 0. So does 0: this converter has no success result for it, and a caller must use it
// only once a call has failed.
TEST(SnapshotErrorConvert, FromErrno) {
  const struct {
    int errorNumber;
    Expected expected;
  } cases[] = {
      {EPERM, {SNAPSHOT_ERROR_FILEIO, FILEIO_NO_PERMISSION}},
      {EACCES, {SNAPSHOT_ERROR_FILEIO, FILEIO_NO_PERMISSION}},
      {EROFS, {SNAPSHOT_ERROR_FILEIO, FILEIO_NO_PERMISSION}},
      {ENOENT, {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NOT_FOUND}},
      {ENAMETOOLONG, {SNAPSHOT_ERROR_FILEIO, FILEIO_FILE_NAME_TOO_LONG}},
      {EIO, {SNAPSHOT_ERROR_NOPERM, 0}},
      {ENOTDIR, {SNAPSHOT_ERROR_NOPERM, 0}},
      {0, {SNAPSHOT_ERROR_NOPERM, 0}},
  };
  for (const auto &c : cases) {
    ExpectError(SnapshotErrorFromErrno(c.errorNumber), c.expected, std::to_string(c.errorNumber));
  }
}

}  // namespace
