/*
 * Flat extents: line parsing, open with its size rules and manager choice, read and write at the
 * file offset, the information slots, and creation by allocation type.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "extentRequester.h"
#include "flatInt.h"
#include "iovector.h"

namespace {

// A bit of the open flags. SizeRules sets it to open 49 sectors where the file has 48 left after
// the offset, an open that is refused without the bit.
constexpr uint32_t kAcceptShortFile = 0x400;

// What a transfer reported to its callback. The count is kept beside the error so that Transfer
// can tell a completion that never came, or came twice, from a single one.
struct Outcome {
  int calls = 0;
  DivuVovError error = 0;
};

// Completion callback of the request that Transfer builds; data is the Outcome on Transfer's
// stack, so it must not run after Transfer has returned.
void Done(void *data, DivuVovError error) {
  auto *outcome = static_cast<Outcome *>(data);
  outcome->calls++;
  outcome->error = error;
}

// Takes ownership of a string handed out by an extent slot and frees it, so a slot's result can be
// compared in one expression. A null result becomes "<null>", which fails the comparison with a
// readable message where building a std::string from null would be undefined.
std::string Text(char *text) {
  std::string result = text == nullptr ? std::string("<null>") : std::string(text);
  free(text);
  return result;
}

/*
 * Parsing.
 */

struct ParseCase {
  // The line as the parser gets it, without the leading kind word; the ExtentLines test strips
  // "FLAT " before it parses a written line.
  const char *line;
  const char *path; /* NULL: refused */
  // Expected offset in sectors; not looked at when path is NULL.
  uint64_t offset;
  const char *reason; /* the logged reason of a refusal */
};

class FlatParseTest : public ::testing::TestWithParam<ParseCase> {};

// Accepted lines are compared by path and offset, refused ones by error code and by the exact
// logged reason. FlatExtentFreeLine runs after both outcomes, so it has to cope with a line whose
// path stayed null.
TEST_P(FlatParseTest, ParsesOrRefusesWithItsReason) {
  const ParseCase &c = GetParam();
  // Has to exist before the parse, because the reason of a refusal is found in the log and not in
  // the returned error.
  LogCapture log;
  FlatExtentLine parsed = {};
  DivuVovError error = FlatExtentParseExtentLine(c.line, "/vms", &parsed);
  if (c.path != nullptr) {
    ASSERT_TRUE(DivuVov_IsSuccess(error)) << c.line;
    EXPECT_EQ(std::string(parsed.path), c.path);
    EXPECT_EQ(parsed.offset, c.offset);
  } else {
    EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_INVALIDDISK) << c.line;
    EXPECT_TRUE(
        log.Saw(std::string("DIVUVOV-FLAT  : FlatExtentParseExtentLine: ") + c.reason + "\n"))
        << c.line;
    // A refused line hands back no path, even where the name itself was readable and the offset
    // was at fault, as in "x" 12a.
    EXPECT_EQ(parsed.path, nullptr);
  }
  FlatExtentFreeLine(&parsed);
}

// Escapes are a bar and two hex digits: |20 is a blank, |0A a newline, |7C the bar itself. The
// offset is unescaped too, so 1|32 reads as 12, since 0x32 is the digit 2. A quote inside a quoted
// name stays part of it, as "a"b" 2 gives a"b. The largest 64-bit offset is accepted and the next
// number refused. An unknown word after the offset is ignored, but partitionUUID without a value
// is an error.
INSTANTIATE_TEST_SUITE_P(
    Lines, FlatParseTest,
    ::testing::Values(ParseCase{"\"disk-flat.plax\" 0", "/vms/disk-flat.plax", 0, nullptr},
                      ParseCase{"\"/abs/disk.img\" 63", "/abs/disk.img", 63, nullptr},
                      ParseCase{" \"with blanks.img\"\t\t9 ", "/vms/with blanks.img", 9, nullptr},
                      ParseCase{"\"a\"b\" 2", "/vms/a\"b", 2, nullptr},
                      ParseCase{"plain.img 5", "/vms/plain.img", 5, nullptr},
                      // An unquoted name is unescaped; a quoted one is taken as written.
                      ParseCase{"a|20b|0Ac|7C 3", "/vms/a b\nc|", 3, nullptr},
                      ParseCase{"\"a|20b\" 1", "/vms/a|20b", 1, nullptr},
                      ParseCase{"\"x\" 1|32", "/vms/x", 12, nullptr},
                      ParseCase{"\"http://server/d.img\" 4", "http://server/d.img", 4, nullptr},
                      ParseCase{"\"x\" 18446744073709551615", "/vms/x", UINT64_MAX, nullptr},
                      ParseCase{"\"x\" 0 partitionUUID 6a-cd-e4", "/vms/x", 0, nullptr},
                      ParseCase{"\"x\" 0 other", "/vms/x", 0, nullptr},
                      ParseCase{"\"x 0", nullptr, 0, "Missing double-quote after file path"},
                      ParseCase{"\"x\"", nullptr, 0, "Missing offset"},
                      ParseCase{"plain.img", nullptr, 0, "Missing offset"},
                      ParseCase{"\"\" 0", nullptr, 0, "Missing file path"},
                      ParseCase{"", nullptr, 0, "Missing file path"},
                      ParseCase{"   \t ", nullptr, 0, "Missing file path"},
                      ParseCase{"\"x\" -1", nullptr, 0, "Invalid offset"},
                      ParseCase{"\"x\" 12a", nullptr, 0, "Invalid offset"},
                      ParseCase{"\"x\" 0x10", nullptr, 0, "Invalid offset"},
                      ParseCase{"\"x\" 18446744073709551616", nullptr, 0, "Invalid offset"},
                      ParseCase{"\"x\" 0 partitionUUID", nullptr, 0, "Missing partition UUID"}));

// Covers what the table above does not compare: the stored partition UUID, a very long name, and
// an empty directory. The same struct is parsed into three times, with a free after each parse so
// that the strings of one line do not leak into the next.
TEST(FlatParse, PartitionUUIDAndNamesOfAnyLength) {
  FlatExtentLine parsed = {};
  ASSERT_TRUE(
      DivuVov_IsSuccess(FlatExtentParseExtentLine("\"x\" 0 partitionUUID 6a-cd", "/vms", &parsed)));
  EXPECT_STREQ(parsed.partitionUUID, "6a-cd");
  FlatExtentFreeLine(&parsed);

  // 20000 characters are far beyond what a file system takes as a name, but parsing opens nothing,
  // so the whole name has to come back uncut behind the directory.
  std::string longName(20000, 'n');
  std::string line = "\"" + longName + "\" 7";
  ASSERT_TRUE(DivuVov_IsSuccess(FlatExtentParseExtentLine(line.c_str(), "/vms", &parsed)));
  EXPECT_EQ(std::string(parsed.path), "/vms/" + longName);
  FlatExtentFreeLine(&parsed);

  // Without a directory a relative name stays relative.
  ASSERT_TRUE(DivuVov_IsSuccess(FlatExtentParseExtentLine("\"rel.img\" 0", "", &parsed)));
  EXPECT_STREQ(parsed.path, "rel.img");
  FlatExtentFreeLine(&parsed);
}

/*
 * Open, I/O and information.
 */

class FlatExtentTest : public ::testing::Test {
 protected:
  // The library is set up and shut down around each test. A failed ASSERT here keeps the test body
  // from running on an uninitialized library.
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  // Opens an extent line relative to the temporary directory. start is the extent's first sector
  // in the disk and size its length in sectors; the offset in the file comes from the line
  // instead. The output pointer is cleared first, so a test that expects a failure can check that
  // no extent was handed back.
  DivuVovError Open(const std::string &line, uint32_t flags, uint64_t start, uint64_t size,
                    Extent **extent, CryptoSectorKey *key = nullptr) {
    ExtentLineInfo info = {flags, 2, start, size};
    *extent = nullptr;
    return flatExtentInterface.open(&info, line.c_str(), dir_.path().c_str(), 16, key, extent);
  }

  // Runs one transfer through queueIO and waits for nothing: the request and outcome live on this
  // stack frame, so the completion has to arrive before queueIO returns. start counts from the
  // extent's first sector, not the disk's. With a line offset of 16, start 2 reaches file sector
  // 18.
  Outcome Transfer(Extent *extent, uint64_t start, std::vector<uint8_t> &buffer, bool read) {
    struct iovec entry;
    IOV iov;
    // The vector describes the buffer as whole 512-byte sectors; buffer.size() must be a multiple
    // of 512, or the division drops the rest.
    IOV_Init(&iov, &entry, start, buffer.size() / 512, 512, buffer.data(), read);
    Outcome outcome;
    DiskLinkRequest request = {};
    // The request starts with the full byte count outstanding, so this one transfer is enough to
    // finish it and trigger the callback.
    request.outstanding = iov.numBytes;
    request.callback = Done;
    request.callbackData = &outcome;
    // queueIO gets a duplicate because the receiver consumes the vector, while the original lives
    // on the stack. The result is DIVUVOV_ASYNC although the callback has already run; success or
    // failure is reported through the callback.
    EXPECT_EQ(DivuVov_ErrorCode(extent->interface->queueIO(
                  extent, nullptr, &testRequester, IOV_Duplicate(&iov), &request, nullptr, 0)),
              DIVUVOV_ASYNC);
    EXPECT_EQ(outcome.calls, 1);
    return outcome;
  }

  TempDir dir_;
};

class FlatExtentIOTest : public FlatExtentTest, public ::testing::WithParamInterface<uint32_t> {};

// The line offset is 16 and the extent starts at disk sector 100, which must not shift the
// position in the file. Reading at 2 returns file sectors 18 to 21, and writing three sectors at 4
// changes file sectors 20 to 22.
TEST_P(FlatExtentIOTest, ReadsAndWritesAtTheFileOffset) {
  const std::string path = dir_ / "disk-flat.img";
  WritePatternFile(path, 64 * 512);
  Extent *extent = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"disk-flat.img\" 16", GetParam(), 100, 32, &extent)));
  EXPECT_EQ(extent->info.numSectors, 32u);

  std::vector<uint8_t> buffer(4 * 512);
  Outcome read = Transfer(extent, 2, buffer, true);
  EXPECT_TRUE(DivuVov_IsSuccess(read.error));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), PatternBytes(18 * 512, 4 * 512));

  std::vector<uint8_t> data(3 * 512, 0xE7);
  Outcome written = Transfer(extent, 4, data, false);
  EXPECT_TRUE(DivuVov_IsSuccess(written.error));
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.sync(extent)));
  EXPECT_EQ(flatExtentInterface.waitForIO(extent), 0);
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.close(extent)));

  // The whole file is compared, not just the written part, so a write that strays outside sectors
  // 20 to 22 shows up as well.
  std::string expected = PatternBytes(0, 64 * 512);
  std::fill(expected.begin() + 20 * 512, expected.begin() + 23 * 512, '\xE7');
  EXPECT_EQ(FileBytes(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Managers, FlatExtentIOTest,
                         ::testing::Values(0u /* Unbuf */, OPEN_BUFFERED /* Simple */));

// The file has 64 sectors and the line offset is 16, so 48 fit. The offset 2^64 - 1 with size 2
// guards the sum: in 64 bits it would wrap to 1 sector and seem to fit the file.
TEST_F(FlatExtentTest, SizeRules) {
  const std::string path = dir_ / "f.img";
  WritePatternFile(path, 64 * 512);
  Extent *extent = nullptr;
  // Exactly fitting is accepted.
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"f.img\" 16", OPEN_RDONLY, 0, 48, &extent)));
  flatExtentInterface.close(extent);

  // One sector more is refused, and nothing stays open.
  {
    // The capture is limited to this block, so the message has to come from the refused open.
    LogCapture log;
    DivuVovError error = Open("\"f.img\" 16", OPEN_RDONLY, 0, 49, &extent);
    EXPECT_EQ(DivuVov_ErrorCode(error), DIVUVOV_INVALIDDISK);
    EXPECT_EQ(extent, nullptr);
    EXPECT_TRUE(
        log.Saw("failed to open (15): Size of extent in descriptor file larger than "
                "real size.\n"));
  }
  // Unless the open accepts short files.
  ASSERT_TRUE(
      DivuVov_IsSuccess(Open("\"f.img\" 16", OPEN_RDONLY | kAcceptShortFile, 0, 49, &extent)));
  flatExtentInterface.close(extent);
  // An offset and size whose byte count does not fit is refused, not wrapped around.
  EXPECT_EQ(DivuVov_ErrorCode(Open("\"f.img\" 18446744073709551615", OPEN_RDONLY, 0, 2, &extent)),
            DIVUVOV_INVALIDDISK);

  // An empty file takes any size.
  WritePatternFile(dir_ / "empty.img", 0);
  // With an empty file the length check does not apply and the size from the line is taken as it
  // stands: 1000 sectors over a file of 0 bytes.
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"empty.img\" 0", OPEN_RDONLY, 0, 1000, &extent)));
  EXPECT_EQ(extent->info.numSectors, 1000u);
  flatExtentInterface.close(extent);
}

// The file is 64 sectors and 100 bytes long. The partial sector at the end does not count, and the
// line offset of 16 is taken off, which leaves 48. The disk start of 5000 must play no part: it is
// larger than the file, so subtracting it would go below zero.
TEST_F(FlatExtentTest, ASizeOfZeroTakesTheFileFromTheLineOffset) {
  WritePatternFile(dir_ / "f.img", 64 * 512 + 100);
  Extent *extent = nullptr;
  // The extent starts deep in the disk; its size counts from its offset in the file.
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"f.img\" 16", OPEN_RDONLY, 5000, 0, &extent)));
  EXPECT_EQ(extent->info.numSectors, 48u);
  ExtentSpaceInfo space = {};
  ASSERT_TRUE(DivuVov_IsSuccess(flatExtentInterface.getSpaceInfo(extent, &space)));
  EXPECT_EQ(space.sizeBytes, 48u * 512);
  EXPECT_EQ(space.usedBytes, 48u * 512);
  flatExtentInterface.close(extent);
}

// Three failures at different stages: a missing file, a name too long for the file system, and a
// line that does not parse. The first message is matched up to the opening parenthesis, so the
// test does not depend on the numeric error code.
TEST_F(FlatExtentTest, OpenFailuresAreLoggedWithTheDisplayPath) {
  LogCapture log;
  Extent *extent = nullptr;
  DivuVovError error = Open("\"missing.img\" 0", OPEN_RDONLY, 0, 8, &extent);
  EXPECT_TRUE(DivuVov_IsFailure(error));
  EXPECT_EQ(extent, nullptr);
  EXPECT_TRUE(log.Saw("DIVUVOV-FLAT  : \"" + (dir_ / "missing.img") + "\" : failed to open ("));
  EXPECT_TRUE(log.Saw("ObjLib_Open failed.\n"));

  std::string longName(5000, 'n');
  EXPECT_TRUE(DivuVov_IsFailure(Open("\"" + longName + "\" 0", OPEN_RDONLY, 0, 8, &extent)));
  EXPECT_EQ(extent, nullptr);

  // No path exists when parsing fails, so the log shows the line itself between quotes. The line
  // brings quotes of its own, hence the doubled ones in the expected text.
  EXPECT_EQ(DivuVov_ErrorCode(Open("\"x.img\"", OPEN_RDONLY, 0, 8, &extent)), DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("DIVUVOV-FLAT  : \"\"x.img\"\" : failed to parse (15): .\n"));
}

// Without OPEN_BUFFERED the manager named by unbufferedAIOMgrName is used. A name nobody
// registered ends the open with an error, unlike a registered manager whose open fails, which the
// test after next sees replaced by Simple.
TEST_F(FlatExtentTest, AnUnregisteredManagerIsNotRetried) {
  WritePatternFile(dir_ / "f.img", 8 * 512);
  divuVovMiscOptions.unbufferedAIOMgrName = "Nowhere";
  LogCapture log;
  Extent *extent = nullptr;
  DivuVovError error = Open("\"f.img\" 0", OPEN_RDONLY, 0, 8, &extent);
  EXPECT_TRUE(DivuVov_IsFailure(error));
  EXPECT_TRUE(log.Saw("DIVUVOV-FLAT  : aiomgr 'Nowhere' not registered\n"));
  EXPECT_TRUE(log.Saw("aiomgr not registered.\n"));
  EXPECT_FALSE(log.Saw("trying Simple"));
}

// Open slot of a manager that is registered but cannot open anything; it fails with an errno-style
// EIO.
AIOMgrError RefuseOpen(AIOMgrNode *, AIOMgrHandle *, const char *, uint32_t, uint32_t) {
  return AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, EIO);
}

// Size slot of the same manager: it asks for no private memory and no memory per handle.
void NoAreas(size_t *privateSize, size_t *handleSize) {
  *privateSize = 0;
  *handleSize = 0;
}

// The manager is found by its name but its open fails, so the flat extent tries Simple instead.
// The message must appear exactly once, and a read has to work afterwards, which shows that the
// extent holds a usable handle from the second attempt.
TEST_F(FlatExtentTest, AFailingManagerFallsBackToTheDefaultOnce) {
  // Static, so the table outlives the registration that is given its address.
  static const AIOMgrOps refusing = [] {
    AIOMgrOps ops;
    ops.name = "Refusing";
    ops.sizes = NoAreas;
    ops.open = RefuseOpen;
    return ops;
  }();
  ASSERT_TRUE(AIOMgr_AddMgr(&refusing));
  WritePatternFile(dir_ / "f.img", 8 * 512);
  divuVovMiscOptions.unbufferedAIOMgrName = "Refusing";
  LogCapture log;
  Extent *extent = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"f.img\" 0", OPEN_RDONLY, 0, 8, &extent)));
  EXPECT_EQ(log.Count("DIVUVOV-FLAT  : Opening unbuffered failed; trying Simple\n"), 1u);
  std::vector<uint8_t> buffer(512);
  // Sector 1 of the extent is byte 512 of the file, as the line offset is 0.
  EXPECT_TRUE(DivuVov_IsSuccess(Transfer(extent, 1, buffer, true).error));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), PatternBytes(512, 512));
  flatExtentInterface.close(extent);
  // Comes after the close, so no extent is open when the manager is taken out of the registry.
  AIOMgr_DelMgr(&refusing);
}

TEST_F(FlatExtentTest, ABlockDeviceOpenedWithoutIOOpensNothing) {
  struct stat status;
  // Machines and containers without a loop device skip the test instead of failing it.
  if (stat("/dev/loop0", &status) != 0 || !S_ISBLK(status.st_mode)) {
    GTEST_SKIP() << "no block device /dev/loop0 here";
  }
  Extent *extent = nullptr;
  // Calls the interface directly, as the path is absolute and needs no temporary directory. With
  // OPEN_NOIO the 77 sectors come from the line information and are not checked against the
  // device. No transfer is queued; waiting and closing still have to work on such an extent.
  ExtentLineInfo info = {OPEN_NOIO, 2, 0, 77};
  ASSERT_TRUE(DivuVov_IsSuccess(
      flatExtentInterface.open(&info, "\"/dev/loop0\" 0", "/", 16, nullptr, &extent)));
  EXPECT_EQ(extent->info.numSectors, 77u);
  EXPECT_EQ(flatExtentInterface.waitForIO(extent), 0);
  flatExtentInterface.close(extent);
}

/* A keyed extent stores each sector encrypted under its disk sector: the extent's start in the
 * disk plus the sector, not the file offset. */
TEST_F(FlatExtentTest, KeyedTransfersStoreCiphertextUnderDiskSectors) {
  const std::string path = dir_ / "f.img";
  WritePatternFile(path, 8 * 512);
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoSectorKey *key = nullptr;
  ASSERT_EQ(CryptoSectorKey_Create(cipher, &key), CRYPTO_ERROR_SUCCESS);
  Extent *extent = nullptr;
  // Three different positions are in play: the line offset 2, the disk start 100 and, below,
  // sector 1 of the extent. The transfer therefore lands in file sector 3 and is encrypted as disk
  // sector 101.
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"f.img\" 2", 0, 100, 6, &extent, key)));
  std::vector<uint8_t> data(2 * 512);
  // The pattern repeats after 256 bytes, so both sectors hold the same plain text. Any difference
  // between their stored forms comes from the sector number used in the encryption.
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 5 + 1);
  }
  // The write gets a copy, which is compared with the original afterwards: encryption must not
  // happen inside the caller's buffer.
  std::vector<uint8_t> written = data;
  EXPECT_TRUE(DivuVov_IsSuccess(Transfer(extent, 1, written, false).error));
  EXPECT_EQ(written, data) << "the caller's data stays as it was";
  std::vector<uint8_t> back(2 * 512);
  EXPECT_TRUE(DivuVov_IsSuccess(Transfer(extent, 1, back, true).error));
  EXPECT_EQ(back, data);
  flatExtentInterface.close(extent);

  // Reading back through the extent would also succeed with a wrong but consistent sector number.
  // The expected file is therefore built independently, encrypting sectors 101 and 102 by hand and
  // placing them at file sectors 3 and 4.
  std::string expected = PatternBytes(0, 8 * 512);
  for (uint64_t sector = 0; sector < 2; sector++) {
    uint8_t cipherText[512];
    ASSERT_EQ(CryptoSectorKey_CryptSector(true, key, 101 + sector, data.data() + sector * 512,
                                          cipherText),
              CRYPTO_ERROR_SUCCESS);
    expected.replace((3 + sector) * 512, 512, reinterpret_cast<char *>(cipherText), 512);
  }
  // The key is still needed for the expected ciphertext, so the test gives up its reference after
  // that loop and after the extent is closed.
  CryptoSectorKey_Release(key);
  EXPECT_EQ(FileBytes(path), expected);
}

// Offset 8 and size 32 use the 40-sector file up to its end. getInfo and getFileInfo each allocate
// a record that the caller must release with the matching free function.
TEST_F(FlatExtentTest, InformationSlots) {
  const std::string path = dir_ / "f.img";
  WritePatternFile(path, 40 * 512);
  Extent *extent = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Open("\"f.img\" 8", OPEN_RDONLY, 64, 32, &extent)));

  ExtentInfo *info = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(flatExtentInterface.getInfo(extent, &info)));
  EXPECT_EQ(std::string(info->fileName), path);
  EXPECT_EQ(info->numSectors, 32u);
  EXPECT_EQ(info->typeId, 1u);
  ASSERT_NE(info->objParams, nullptr);
  EXPECT_EQ(info->objParams->objectType, 1u);
  EXPECT_EQ(info->objParams->objectClass, 1u);
  ExtentFreeInfo(info);

  ExtentFileInfo *file = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(flatExtentInterface.getFileInfo(extent, &file)));
  EXPECT_EQ(std::string(file->fileName), path);
  // The size is that of the extent, 32 sectors, not the 40 sectors of the file that holds it.
  EXPECT_EQ(file->sizeBytes, 32u * 512);
  ExtentFreeFileInfo(file);

  EXPECT_EQ(Text(flatExtentInterface.getQuotedFileName(extent)), "\"f.img\" 8");
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.setCachingMode(extent, 1)));
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.setCachingMode(extent, 3)));
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.setCachingMode(extent, 2)));
  // Renaming changes the reported name and keeps the offset 8. The new path need not exist, and
  // the extent still closes without error.
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.setFileName(extent, "/elsewhere/g.img")));
  EXPECT_EQ(Text(flatExtentInterface.getQuotedFileName(extent)), "\"/elsewhere/g.img\" 8");
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.close(extent)));
}

// A file inside the descriptor's directory is written with its bare name, any other with its full
// path, so the parser can put the directory back in front of relative names.
TEST_F(FlatExtentTest, ExtentLines) {
  DivuVovExtentCreateParam param = {};
  std::string inside = dir_ / "disk-flat.img";
  param.fileName = inside.data();
  param.backingFileOffset = 0;
  EXPECT_EQ(Text(flatExtentInterface.getExtentLine(&param, dir_.path().c_str())),
            "FLAT \"disk-flat.img\" 0\n");
  std::string outside = "/other/disk-flat.img";
  param.fileName = outside.data();
  param.backingFileOffset = 63;
  EXPECT_EQ(Text(flatExtentInterface.getExtentLine(&param, dir_.path().c_str())),
            "FLAT \"/other/disk-flat.img\" 63\n");
  // A newline would end the line and a quote could end the name, so such a name is written without
  // quotes and with escapes. It cannot be quoted as well, because the parser takes quoted names
  // literally and would leave the escapes in.
  std::string newline = dir_ / "two\nlines \"x\"|.img";
  param.fileName = newline.data();
  std::string line = Text(flatExtentInterface.getExtentLine(&param, dir_.path().c_str()));
  EXPECT_EQ(line, "FLAT two|0Alines|20|22x|22|7C.img 63\n");
  // What is written parses back to the same file and offset.
  FlatExtentLine parsed = {};
  // The kind word with its blank is 5 characters and the final newline 1, so the text to parse
  // starts at 5 and is size - 6 characters long.
  ASSERT_TRUE(DivuVov_IsSuccess(FlatExtentParseExtentLine(line.substr(5, line.size() - 6).c_str(),
                                                          dir_.path().c_str(), &parsed)));
  EXPECT_EQ(std::string(parsed.path), newline);
  EXPECT_EQ(parsed.offset, 63u);
  FlatExtentFreeLine(&parsed);
}

/*
 * Creation.
 */

struct Reports {
  uint64_t lastDone = 0;
  uint64_t lastTotal = 0;
  int calls = 0;
  // What Record returns to the library; false asks it to cancel the operation.
  bool answer = true;
};

// Progress callback that keeps the latest values and counts the calls.
bool Record(void *data, uint64_t done, uint64_t total) {
  auto *reports = static_cast<Reports *>(data);
  reports->lastDone = done;
  reports->lastTotal = total;
  reports->calls++;
  return reports->answer;
}

struct CreateCase {
  uint32_t allocation;
  bool useObjParams;
  uint64_t fileSectors; /* expected size of the file */
  bool zeroed;          /* every byte from the offset on is zero */
};

class FlatCreateTest : public FlatExtentTest, public ::testing::WithParamInterface<CreateCase> {};

// With offset 2 and length 100, an allocated file must end at sector 102. Content is checked from
// sector 2 on, and the comparison with exactly 100 zero sectors also catches a file that is too
// long. Progress is not checked for allocation 0.
TEST_P(FlatCreateTest, AllocationTypes) {
  const CreateCase &c = GetParam();
  std::string path = dir_ / "new-flat.img";
  ObjLibExtParams objParams = {};
  objParams.objectType = 1;
  objParams.objectClass = 1;
  DivuVovExtentCreateParam param = {};
  param.fileName = path.data();
  param.access = 2;
  param.length = 100;
  param.create = true;
  param.type = 1;
  param.objParams = &objParams;
  param.useObjParams = c.useObjParams;
  param.backingFileOffset = 2;
  param.allocation = c.allocation;
  Reports reports;
  DivuVovProgress progress = {100, 0, 10, Record, &reports, false, false};
  ASSERT_TRUE(
      DivuVov_IsSuccess(flatExtentInterface.create(&param, nullptr, 0, 0, &progress, nullptr)));
  std::string bytes = FileBytes(path);
  EXPECT_EQ(bytes.size(), c.fileSectors * 512);
  if (c.zeroed) {
    EXPECT_EQ(bytes.substr(2 * 512), std::string(100 * 512, '\0'));
  }
  if (c.allocation != 0) {
    EXPECT_EQ(progress.done, 100u) << "progress reaches the extent's size";
    EXPECT_TRUE(progress.finished);
  }
}

// Types 0 and 2 leave an empty file, the others one of 102 sectors. Type 5 runs with object
// parameters because CreateParameterChecks shows it refused without them.
INSTANTIATE_TEST_SUITE_P(
    Types, FlatCreateTest,
    ::testing::Values(CreateCase{0, false, 0, false}, CreateCase{1, false, 102, true},
                      CreateCase{2, false, 0, false}, CreateCase{3, false, 102, true},
                      CreateCase{4, false, 102, true}, CreateCase{5, true, 102, true}));

// Sectors 0, 1 and 102 to 119 of the old file must survive, so create may neither truncate it nor
// write past the extent. The chunk of 8192 sectors is far larger than the 100 to fill, which makes
// a fill that forgets to shorten its last chunk visible.
TEST_F(FlatExtentTest, ZeroFillOverwritesFromTheOffsetOnOnly) {
  std::string path = dir_ / "old.img";
  WritePatternFile(path, 120 * 512);
  DivuVovExtentCreateParam param = {};
  param.fileName = path.data();
  param.length = 100;
  param.backingFileOffset = 2;
  param.allocation = 3;
  divuVovMiscOptions.flatZeroChunkSectors = 8192;  // 4 MiB chunks: a buffer of their own
  ASSERT_TRUE(
      DivuVov_IsSuccess(flatExtentInterface.create(&param, nullptr, 0, 0, nullptr, nullptr)));
  std::string expected = PatternBytes(0, 120 * 512);
  std::fill(expected.begin() + 2 * 512, expected.begin() + 102 * 512, '\0');
  EXPECT_EQ(FileBytes(path), expected);
}

// The callback refuses at its first report. There must be no second report, and the file must be
// shorter than the 2048 sectors asked for, which shows that the fill stopped early.
TEST_F(FlatExtentTest, ACancelledProgressEndsTheCreate) {
  std::string path = dir_ / "new.img";
  DivuVovExtentCreateParam param = {};
  param.fileName = path.data();
  param.length = 2048;
  param.allocation = 3;
  Reports reports;
  reports.answer = false;
  DivuVovProgress progress = {2048, 0, 128, Record, &reports, false, false};
  EXPECT_EQ(
      DivuVov_ErrorCode(flatExtentInterface.create(&param, nullptr, 0, 0, &progress, nullptr)),
      DIVUVOV_CANCELLED);
  EXPECT_EQ(reports.calls, 1);
  EXPECT_LT(FileBytes(path).size(), 2048u * 512);
}

TEST_F(FlatExtentTest, CreateWithObjectParametersCreatesTheFileExclusivelyOnce) {
  std::string path = dir_ / "made.img";
  ObjLibExtParams objParams = {};
  objParams.objectType = 1;
  objParams.objectClass = 1;
  DivuVovExtentCreateParam param = {};
  param.fileName = path.data();
  param.length = 8;
  param.objParams = &objParams;
  param.useObjParams = true;
  param.allocation = 5;
  ASSERT_TRUE(
      DivuVov_IsSuccess(flatExtentInterface.create(&param, nullptr, 0, 0, nullptr, nullptr)));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the default permission rule";
  // The object exists now: a second create of it fails and leaves the file alone.
  WritePatternFile(path, 8 * 512);
  EXPECT_TRUE(
      DivuVov_IsFailure(flatExtentInterface.create(&param, nullptr, 0, 0, nullptr, nullptr)));
  EXPECT_EQ(FileBytes(path), PatternBytes(0, 8 * 512));
}

// Allocation 5 is valid only together with object parameters; allocation 1 needs none.
TEST_F(FlatExtentTest, CreateParameterChecks) {
  DivuVovExtentCreateParam param = {};
  std::string path = dir_ / "x.img";
  param.fileName = path.data();
  param.length = 16;
  param.allocation = 5;
  EXPECT_EQ(DivuVov_ErrorCode(flatExtentInterface.validateCreateParams(&param)), DIVUVOV_INVAL);
  param.useObjParams = true;
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.validateCreateParams(&param)));
  param.useObjParams = false;
  param.allocation = 1;
  EXPECT_TRUE(DivuVov_IsSuccess(flatExtentInterface.validateCreateParams(&param)));

  // Space still needed: one sector for allocation on demand, the missing sectors for zeroed
  // preallocation.
  DivuVovFileSystemSpace *tally = nullptr;
  bool supported = false;
  ASSERT_TRUE(
      DivuVov_IsSuccess(flatExtentInterface.isFileSizeSupported(&param, &tally, &supported)));
  EXPECT_TRUE(supported);
  ASSERT_NE(tally, nullptr);
  EXPECT_EQ(tally->bytes, 512u);
  // The tally adds up over calls. The first call created it with 512 bytes; now the file has 6 of
  // 16 sectors, so 10 more are added to the same object. It is freed once, at the end.
  WritePatternFile(path, 6 * 512);
  param.allocation = 5;
  ASSERT_TRUE(
      DivuVov_IsSuccess(flatExtentInterface.isFileSizeSupported(&param, &tally, &supported)));
  EXPECT_EQ(tally->bytes, 512u + 10 * 512);
  DivuVov_FreeFileSystemSpace(tally);
}

}  // namespace
