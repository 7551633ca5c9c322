/*
 * Runs the manager layer against real temporary files and against a scripted operations table:
 * opens by name, vectored transfers, ioctls, lock retries and the lifetime of a manager. The
 * fixture brackets its tests with AIOMgr_Init and AIOMgr_Exit, and derived fixtures install a
 * substitute ioctl or sleep after the first and put the old one back before the second.
 * Substitutes and scripted manager record into globals of this file, so a test resets the ones it
 * checks. The statistics test does without the fixture because it has to capture what AIOMgr_Exit
 * logs.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "aioMgr.h"
#include "diskLibTestSupport.h"
#include "fileIO.h"
#include "id.h"

namespace {

// A failed AIOMgr_Init in SetUp is fatal, so the test body is skipped. The directory is a member
// and is therefore removed after TearDown, when the managers have already shut down.
class AIOMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AIOMgr_Init()); }
  void TearDown() override { AIOMgr_Exit(); }

  // Uses EXPECT because the ASSERT macros cannot return from a function with a result. A failed
  // open is reported here but does not stop the test, so callers must check the handle for null
  // before they use it.
  AIOMgrHandle *OpenOrFail(const std::string &path, uint32_t access, const char *manager) {
    AIOMgrHandle *handle = nullptr;
    AIOMgrError error = AIOMgr_Open(&handle, path.c_str(), access, FILEIO_OPEN, manager);
    EXPECT_EQ(error, 0u) << AIOMgr_Err2String(error);
    return handle;
  }

  TempDir dir_;
};

/* One completion call, as the managers report it. */
struct Completion {
  // Counts up over calls while the other fields keep the last call's values, so a completion that
  // never came (0) or came twice (2) can be told from a proper one.
  int calls = 0;
  uint32_t token = 0;
  uint64_t bytes = 0;
  AIOMgrError error = 0;
};

// Data is the pointer handed over together with this function. Tests pass a Completion on their
// own stack, which works because the managers used here complete before the call returns.
void Record(void *data, uint32_t token, uint64_t bytes, AIOMgrError error) {
  auto *completion = static_cast<Completion *>(data);
  completion->calls++;
  completion->token = token;
  completion->bytes = bytes;
  completion->error = error;
}

TEST_F(AIOMgrTest, ManagerNamesCompareIgnoringCase) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 4096);
  // The cast gives all four elements one type; with a bare nullptr the list's element type could
  // not be deduced. A null name must end up at "Simple".
  for (const char *name : {"simple", "SIMPLE", "unbuf", static_cast<const char *>(nullptr)}) {
    AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, name);
    ASSERT_NE(handle, nullptr);
    // The null test comes first because strcasecmp must not be given a null pointer.
    EXPECT_STREQ(handle->ops->name,
                 name != nullptr && strcasecmp(name, "unbuf") == 0 ? "Unbuf" : "Simple");
    EXPECT_EQ(AIOMgr_Close(handle), 0u);
  }
}

TEST_F(AIOMgrTest, UnknownOrDisabledManagerIsNotFound) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  LogCapture log;
  AIOMgrHandle *handle = nullptr;
  EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Http"),
            AIOMGR_ERROR_INVALID);
  EXPECT_TRUE(log.Saw("AIOMGR: Failed to open \"" + path + "\": aiomgr \"Http\" not found.\n"));

  // Entry 1 of the table is the "Unbuf" manager. While disabled it can't be found by name, with
  // the same result as a name that does not exist; enabling it again makes the next open succeed.
  AIOMgr_EnableMgr(false, gAIOMgrs[1]);
  EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Unbuf"),
            AIOMGR_ERROR_INVALID);
  EXPECT_TRUE(log.Saw("aiomgr \"Unbuf\" not found."));
  AIOMgr_EnableMgr(true, gAIOMgrs[1]);
  handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, "Unbuf");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrTest, FailedOpenGivesTheFileIOResult) {
  AIOMgrHandle *handle = nullptr;
  std::string missing = dir_ / "missing";
  // The FileIO result is kept as the detail of class FILEIO, and the handle stays null, so there
  // is nothing to close after a failed open.
  EXPECT_EQ(AIOMgr_Open(&handle, missing.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, nullptr),
            AIOMGR_ERROR_FILEIO | FILEIO_FILE_NOT_FOUND << 16);
  EXPECT_EQ(handle, nullptr);
}

// Opening a FIFO for reading normally waits for a writer. Nobody writes here, so an open that
// blocked would hang the test instead of failing it.
TEST_F(AIOMgrTest, FifoOrDirectoryWhereADiskFileShouldBeIsRefusedWithoutBlocking) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string plain = dir_ / "plain";
  WritePatternFile(plain, 512);
  for (const char *manager : {"Simple", "Unbuf"}) {
    // A plain file is opened first to show that the manager itself works, so the refusals below
    // can only come from the kind of file.
    AIOMgrHandle *handle = OpenOrFail(plain, FILEIO_OPEN_ACCESS_READ, manager);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(AIOMgr_Close(handle), 0u);
    for (const std::string &path : {fifo, std::string(dir_.path())}) {
      // The variable still holds the handle closed above or an earlier round's value; without this
      // reset the null check below would prove nothing.
      handle = nullptr;
      EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, manager),
                AIOMgr_MakeError(AIOMGR_ERROR_ERRNO, EINVAL))
          << manager << " " << path;
      EXPECT_EQ(handle, nullptr);
    }
  }
}

// Combines the managers' setup with a manager name as parameter, so that one test body covers both
// managers.
class AIOMgrTransferTest : public AIOMgrTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AIOMgrTransferTest, VectoredWriteAndReadWithAndWithoutCompletion) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 8192);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_RW, GetParam());
  ASSERT_NE(handle, nullptr);

  std::string head(512, 'a');
  std::string middle(1024, 'b');
  std::string tail(512, 'c');
  // Three entries of 512 + 1024 + 512 = 2048 bytes go out as one transfer at offset 1024.
  struct iovec writeEntries[] = {
      {head.data(), head.size()}, {middle.data(), middle.size()}, {tail.data(), tail.size()}};
  Completion written;
  // With a completion function the return value is ASYNC even though the work is already done; the
  // real result and the byte count arrive through Record.
  EXPECT_EQ(AIOMgr_Queue(handle, writeEntries, 3, true, 1024, 2048, 7, Record, &written),
            AIOMGR_ERROR_ASYNC);
  /* Synchronous managers complete before they return. */
  EXPECT_EQ(written.calls, 1);
  EXPECT_EQ(written.token, 7u);
  EXPECT_EQ(written.bytes, 2048u);
  EXPECT_EQ(written.error, 0u);

  std::string readBack(2048 + 512, '\0');
  // The split at 100 bytes matches neither a sector nor the written entries, so the data must be
  // scattered by entry length. 100 + 2460 = 2560 bytes from offset 512 cover 512 untouched pattern
  // bytes and then the 2048 written ones.
  struct iovec readEntries[] = {{readBack.data(), 100}, {readBack.data() + 100, 2460}};
  // Without a completion function the result itself is returned, 0 here instead of ASYNC.
  EXPECT_EQ(AIOMgr_Queue(handle, readEntries, 2, false, 512, 2560, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(readBack, PatternBytes(512, 512) + head + middle + tail);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  EXPECT_EQ(FileBytes(path).substr(1024, 2048), head + middle + tail);
}

TEST_P(AIOMgrTransferTest, ReadThatEndsAtTheEndOfFile) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 1000);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, GetParam());
  ASSERT_NE(handle, nullptr);
  std::string buffer(512, '\0');
  struct iovec entry = {buffer.data(), buffer.size()};
  Completion read;
  // The file has 1000 bytes, so a read of 512 at 768 finds 1000 - 768 = 232. The short read is an
  // end-of-file error, yet the completion still reports those 232 bytes and the buffer holds them.
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, false, 768, 512, 3, Record, &read), AIOMGR_ERROR_ASYNC);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, AIOMGR_ERROR_ENDOFFILE);
  EXPECT_EQ(read.bytes, 232u);
  EXPECT_EQ(buffer.substr(0, 232), PatternBytes(768, 232));
  // The same read without a completion function returns the end-of-file error directly, and the
  // caller does not learn the byte count.
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, false, 768, 512, 3, nullptr, nullptr),
            AIOMGR_ERROR_ENDOFFILE);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_P(AIOMgrTransferTest, WriteToAReadOnlyFileFailsWithItsErrno) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 1024);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, GetParam());
  ASSERT_NE(handle, nullptr);
  std::string data(512, 'x');
  struct iovec entry = {data.data(), data.size()};
  // The open succeeds and the write is what fails: EBADF is the errno for writing through a
  // descriptor opened for reading, and it arrives as the detail of class ERRNO.
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, true, 0, 512, 0, nullptr, nullptr),
            AIOMGR_ERROR_ERRNO | uint64_t{EBADF} << 16);
  EXPECT_EQ(FileBytes(path), PatternBytes(0, 1024));
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_P(AIOMgrTransferTest, ByteCountBoundsTheTransferAndMayNotExceedTheEntries) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 4096);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_RW, GetParam());
  ASSERT_NE(handle, nullptr);
  std::string data(1024, 'k');
  struct iovec entry = {data.data(), data.size()};
  /* Entries holding more than the byte count: only the count is written. */
  Completion done;
  // The entry holds 1024 bytes but the count is 512, so bytes 512 to 1023 of the file change and
  // the second half of the entry is ignored.
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, true, 512, 512, 0, Record, &done), AIOMGR_ERROR_ASYNC);
  EXPECT_EQ(done.error, 0u);
  EXPECT_EQ(done.bytes, 512u);
  /* A byte count beyond what the entries hold is refused before anything is written. */
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, true, 2048, 2048, 0, nullptr, nullptr),
            AIOMGR_ERROR_ERRNO | uint64_t{EINVAL} << 16);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  // Compares the whole file: 512 old bytes, 512 new ones, then 3072 old ones. The last stretch
  // includes offset 2048, which shows that the refused write left no trace.
  EXPECT_EQ(FileBytes(path),
            PatternBytes(0, 512) + std::string(512, 'k') + PatternBytes(1024, 3072));
}

// Goes through the calls that are not transfers on one handle. The order matters for the sizes:
// 3000 bytes as written, then 8192 after the truncate, which here makes the file longer.
TEST_P(AIOMgrTransferTest, SizeTruncateSyncFlagsAndProbe) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 3000);
  uint32_t access = FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_PRIVILEGED_IOCTL;
  AIOMgrHandle *handle = OpenOrFail(path, access, GetParam());
  ASSERT_NE(handle, nullptr);
  uint64_t size = 0;
  EXPECT_EQ(AIOMgr_GetSize(handle, &size), 0u);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(AIOMgr_Truncate(handle, 8192), 0u);
  uint64_t allocated = 0;
  // The allocated size is fetched but not compared, as it depends on the file system.
  EXPECT_EQ(AIOMgr_GetAllocSize(handle, &size, &allocated), 0u);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(AIOMgr_Sync(handle), 0u);
  uint32_t flags = 0;
  EXPECT_EQ(AIOMgr_GetFlags(handle, &flags), 0u);
  // Masked with the requested bits, so further flags reported by the manager do not disturb the
  // check.
  EXPECT_EQ(flags & access, access);
  EXPECT_FALSE(AIOMgr_IsAsync(handle));
  EXPECT_FALSE(AIOMgr_Wait(handle, nullptr, nullptr));
  EXPECT_EQ(AIOMgr_ForceSyncMode(handle, true), 0u);
  EXPECT_EQ(AIOMgr_ForceSyncMode(handle, false), 0u);
  EXPECT_TRUE(AIOMgr_SupportsSize(handle, uint64_t{1} << 40));
  // 2^63 is one more than the largest signed 64-bit file offset, so no file can have that size;
  // 2^40 above fits easily.
  EXPECT_FALSE(AIOMgr_SupportsSize(handle, uint64_t{1} << 63));
  /* Neither manager sets the allocation size. */
  EXPECT_EQ(AIOMgr_SetAllocSize(handle, 1 << 20, nullptr, nullptr), AIOMGR_ERROR_UNSUPPORTED);
  Completion completion;
  // An unsupported call follows the same rule as a transfer: ASYNC as return value, and the error
  // goes to the completion, which is still called once.
  EXPECT_EQ(AIOMgr_SetAllocSize(handle, 1 << 20, Record, &completion), AIOMGR_ERROR_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, AIOMGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(completion.bytes, 0u);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(Managers, AIOMgrTransferTest, ::testing::Values("Simple", "Unbuf"));

/* Ioctls through the seam: what the manager passed and under which effective uid. */
struct IoctlCall {
  int calls = 0;
  unsigned long command = 0;
  void *argument = nullptr;
  uid_t effectiveUid = 0;
};
// Global because the ioctl function type has no argument through which a test could pass its own
// record.
IoctlCall gIoctl;
int gIoctlAnswer = 0;
int gIoctlErrno = 0;

// Stands in for the system call. The effective uid is read in here, during the call, because the
// manager may have changed it just for this moment. Errno is set right before returning, where a
// caller that gets -1 looks for it.
int FakeIoctl(int, unsigned long command, void *argument) {
  gIoctl.calls++;
  gIoctl.command = command;
  gIoctl.argument = argument;
  gIoctl.effectiveUid = geteuid();
  errno = gIoctlErrno;
  return gIoctlAnswer;
}

class AIOMgrIoctlTest : public AIOMgrTest {
 protected:
  // The base setup runs first, and the record is cleared before the substitute goes in. TearDown
  // works in reverse, so the previous function is back before AIOMgr_Exit and no later test meets
  // the fake one.
  void SetUp() override {
    AIOMgrTest::SetUp();
    gIoctl = IoctlCall();
    gIoctlAnswer = 0;
    gIoctlErrno = 0;
    previous_ = AIOMgr_SetIoctlFunction(FakeIoctl);
  }
  void TearDown() override {
    AIOMgr_SetIoctlFunction(previous_);
    AIOMgrTest::TearDown();
  }
  AIOMgrIoctlFn previous_ = nullptr;
};

TEST_F(AIOMgrIoctlTest, ResultsAndErrorsWithAndWithoutCompletion) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, "Simple");
  ASSERT_NE(handle, nullptr);
  int argument = 0;
  gIoctlAnswer = 42;
  // A positive ioctl answer is no error. It travels in the detail with class 0, so 42 comes back
  // as 42 * 65536 = 2752512, and a caller can't take a nonzero value alone for a failure.
  EXPECT_EQ(AIOMgr_IoctlSync(handle, 0x1234, &argument), uint64_t{42} << 16);
  EXPECT_EQ(gIoctl.command, 0x1234u);
  EXPECT_EQ(gIoctl.argument, &argument);

  // An answer of -1 switches to class ERRNO with the errno as detail, delivered through the
  // completion this time.
  gIoctlAnswer = -1;
  gIoctlErrno = ENOTTY;
  Completion completion;
  EXPECT_EQ(AIOMgr_Ioctl(handle, 0x5678, nullptr, 9, Record, &completion), AIOMGR_ERROR_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.token, 9u);
  EXPECT_EQ(completion.bytes, 0u);
  EXPECT_EQ(completion.error, AIOMGR_ERROR_ERRNO | uint64_t{ENOTTY} << 16);
  EXPECT_EQ(gIoctl.calls, 2);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrIoctlTest, PrivilegedIoctlRunsAsRootForAnUnprivilegedCaller) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to switch the effective uid";
  }
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  AIOMgrHandle *privileged =
      OpenOrFail(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED_IOCTL, "Simple");
  AIOMgrHandle *plain = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, "Unbuf");
  ASSERT_NE(privileged, nullptr);
  ASSERT_NE(plain, nullptr);
  /* The effective uid is per thread here (the wrappers go straight to the kernel), so the test
   * switches only its own thread and switches back. */
  const uid_t nobody = 65534;
  // Passing -1 leaves the real and the saved uid as they are. They stay 0, which is what permits
  // the switch back to root further down.
  ASSERT_EQ(Id_SetRESUid(static_cast<uid_t>(-1), nobody, static_cast<uid_t>(-1)), 0);
  AIOMgrError privilegedAnswer = AIOMgr_IoctlSync(privileged, 1, nullptr);
  // Answers and uids are put into variables and compared after the switch back. No assertion
  // stands between the two switches, so no early return can leave the thread as nobody when the
  // temporary directory is cleaned up.
  uid_t privilegedUid = gIoctl.effectiveUid;
  // Read after the call to show that the manager gives up root again once the privileged ioctl is
  // done.
  uid_t afterPrivileged = geteuid();
  AIOMgrError plainAnswer = AIOMgr_IoctlSync(plain, 1, nullptr);
  uid_t plainUid = gIoctl.effectiveUid;
  ASSERT_EQ(Id_SetRESUid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(privilegedAnswer, 0u);
  EXPECT_EQ(plainAnswer, 0u);
  EXPECT_EQ(privilegedUid, 0u);
  EXPECT_EQ(afterPrivileged, nobody);
  EXPECT_EQ(plainUid, nobody);
  EXPECT_EQ(AIOMgr_Close(privileged), 0u);
  EXPECT_EQ(AIOMgr_Close(plain), 0u);
}

TEST_F(AIOMgrIoctlTest, RealIoctlWithoutTheSeam) {
  // Null selects the real system call. TearDown then puts back the function that was there before
  // the fixture's setup.
  AIOMgr_SetIoctlFunction(nullptr);
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  AIOMgrHandle *handle = OpenOrFail(path, FILEIO_OPEN_ACCESS_READ, "Simple");
  ASSERT_NE(handle, nullptr);
  int pending = -1;
  /* FIONREAD on a regular file answers the bytes left to read. */
  EXPECT_EQ(AIOMgr_IoctlSync(handle, FIONREAD, &pending), 0u);
  EXPECT_EQ(pending, 512);
  // Just the class in the low byte is compared, since which errno an unknown request gives is left
  // open.
  EXPECT_EQ(AIOMgr_IoctlSync(handle, 0xDEAD, nullptr) & 0xFF, AIOMGR_ERROR_ERRNO);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

/* Lock retries: the sleeps are recorded instead of slept. */
std::vector<uint64_t> gSleeps;
// Notes the requested time and returns at once, so the retry tests take no real time and can
// compare the exact waits.
void RecordSleep(uint64_t microseconds) {
  gSleeps.push_back(microseconds);
}

class AIOMgrRetryTest : public AIOMgrTest {
 protected:
  void SetUp() override {
    AIOMgrTest::SetUp();
    gSleeps.clear();
    previous_ = AIOMgr_SetSleepFunction(RecordSleep);
  }
  void TearDown() override {
    AIOMgr_SetSleepFunction(previous_);
    AIOMgrTest::TearDown();
  }
  AIOMgrSleepFn previous_ = nullptr;
};

/* A manager whose opens fail as the test says. */
std::vector<AIOMgrError> gOpenAnswers;
// Counts opens and is at the same time the index of the next scripted answer, so it must go back
// to 0 whenever the answers are replaced.
int gOpens = 0;
int gExits = 0;
int gCallAlls = 0;

// Once the list is used up, opens succeed; with an empty list the very first one does. The handle
// is not touched, so the scripted manager keeps no state per file.
AIOMgrError ScriptedOpen(AIOMgrNode *, AIOMgrHandle *, const char *, uint32_t, uint32_t) {
  AIOMgrError answer = static_cast<size_t>(gOpens) < gOpenAnswers.size() ? gOpenAnswers[gOpens] : 0;
  gOpens++;
  return answer;
}
void ScriptedExit(AIOMgrNode *) {
  gExits++;
}
void ScriptedCallAll(AIOMgrNode *) {
  gCallAlls++;
}

// Slots not named here are null. The test of empty slots depends on that, and closing a handle
// works without a close function.
const AIOMgrOps scriptedOps = {
    .name = "Scripted",
    .exit = ScriptedExit,
    .open = ScriptedOpen,
    .callAll = ScriptedCallAll,
};

TEST_F(AIOMgrRetryTest, FileThatStaysLockedIsTriedRetriesPlusOneTimes) {
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  const AIOMgrError locked = AIOMGR_ERROR_FILEIO | FILEIO_LOCK_FAILED << 16;
  for (uint32_t retries : {0u, 1u, 3u}) {
    LogCapture log;
    gSleeps.clear();
    gOpens = 0;
    // Ten locked answers are more than the four opens the largest case makes, so the loop ends by
    // its retry limit and not by a success.
    gOpenAnswers.assign(10, locked);
    AIOMgrHandle *handle = nullptr;
    // With 3 retries there are 4 opens, 3 waits and 3 log lines numbered 0 to 2. The last failure
    // is neither logged nor waited for, because no further try follows it.
    EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "disk", 1, 0, "Scripted", retries), locked);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(gOpens, static_cast<int>(retries) + 1);
    /* 300 ms before each retry: 900 ms in all for three. */
    EXPECT_EQ(gSleeps, std::vector<uint64_t>(retries, 300000)) << retries;
    EXPECT_EQ(log.Count("AIOMGR: AIOMgr_OpenWithRetry: Descriptor file 'disk' locked (try "),
              retries);
    for (uint32_t i = 0; i < retries; i++) {
      EXPECT_TRUE(log.Saw("locked (try " + std::to_string(i) + ")\n")) << i;
    }
  }
  // Adding an operations table that is already in the list ends in a panic, so the tests that add
  // this one also take it out.
  AIOMgr_DelMgr(&scriptedOps);
}

TEST_F(AIOMgrRetryTest, FileLockedByAnotherHolderGivesTheLockResult) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  FileIODescriptor holder;
  FileIO_Init(&holder);
  ASSERT_EQ(
      FileIO_Open(&holder, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  AIOMgrHandle *handle = nullptr;
  // A lock held through another descriptor gives the same error number as the scripted one. Zero
  // retries mean one attempt and no wait.
  EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED,
                                 FILEIO_OPEN, "Simple", 0),
            AIOMGR_ERROR_FILEIO | FILEIO_LOCK_FAILED << 16);
  EXPECT_TRUE(gSleeps.empty());
  // False is the result of a close that went well. It releases the lock, which lets the following
  // open succeed.
  EXPECT_FALSE(FileIO_Close(&holder));
  ASSERT_EQ(AIOMgr_OpenWithRetry(&handle, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED,
                                 FILEIO_OPEN, "Simple", 1),
            0u);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrRetryTest, OnlyTheLockResultIsRetried) {
  gOpens = 0;
  gExits = 0;
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  const AIOMgrError locked = AIOMGR_ERROR_FILEIO | FILEIO_LOCK_FAILED << 16;
  const AIOMgrError notFound = AIOMGR_ERROR_FILEIO | FILEIO_FILE_NOT_FOUND << 16;

  // Two locked answers and then success: three opens, two waits, and the remaining retries are not
  // used up.
  gOpenAnswers = {locked, locked, 0};
  AIOMgrHandle *handle = nullptr;
  EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "x", 1, 0, "scripted", 5), 0u);
  EXPECT_EQ(gOpens, 3);
  EXPECT_EQ(gSleeps.size(), 2u);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);

  gOpens = 0;
  gSleeps.clear();
  // A different error ends the loop at once. The second answer is returned after two opens and one
  // wait, and the third is never asked for.
  gOpenAnswers = {locked, notFound, locked};
  EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "x", 1, 0, "Scripted", 5), notFound);
  EXPECT_EQ(gOpens, 2);
  EXPECT_EQ(gSleeps.size(), 1u);
  AIOMgr_DelMgr(&scriptedOps);
  // No handle is open at this point, so deleting the manager runs its exit function immediately,
  // and once.
  EXPECT_EQ(gExits, 1);
}

TEST_F(AIOMgrTest, DeletedManagerLivesUntilItsLastHandleCloses) {
  gOpens = 0;
  gExits = 0;
  gCallAlls = 0;
  gOpenAnswers.clear();
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  AIOMgr_CallAll();
  EXPECT_EQ(gCallAlls, 1);
  AIOMgrHandle *handle = nullptr;
  ASSERT_EQ(AIOMgr_Open(&handle, "x", 1, 0, "Scripted"), 0u);
  // Deleting removes the name at once but puts off the exit function while a handle is open, since
  // that handle still uses the manager's operations.
  AIOMgr_DelMgr(&scriptedOps);
  EXPECT_EQ(gExits, 0);
  EXPECT_EQ(AIOMgr_Open(&handle, "x", 1, 0, "Scripted"), AIOMGR_ERROR_INVALID);
  // The handle passed to the refused open is still the first one, as an unknown manager leaves the
  // variable alone. Closing it releases the last use and runs the exit function.
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  EXPECT_EQ(gExits, 1);
}

TEST_F(AIOMgrTest, EmptySlotsAnswerUnsupported) {
  gOpenAnswers.clear();
  gOpens = 0;
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  AIOMgrHandle *handle = nullptr;
  ASSERT_EQ(AIOMgr_Open(&handle, "x", 1, 0, "Scripted"), 0u);
  uint64_t size = 0;
  EXPECT_EQ(AIOMgr_GetSize(handle, &size), AIOMGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(AIOMgr_Queue(handle, nullptr, 0, false, 0, 0, 0, nullptr, nullptr),
            AIOMGR_ERROR_UNSUPPORTED);
  // This call has no error number to return, so a missing function reads as false, even for size
  // 0.
  EXPECT_FALSE(AIOMgr_SupportsSize(handle, 0));
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  AIOMgr_DelMgr(&scriptedOps);
}

TEST(AIOMgrStatistics, LineOnlyForManagersThatOpenedFiles) {
  TempDir dir;
  std::string path = dir / "disk";
  WritePatternFile(path, 4096);
  ASSERT_TRUE(AIOMgr_Init());
  AIOMgrHandle *handle = nullptr;
  ASSERT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN, "Simple"), 0u);
  std::string buffer(1024, 'q');
  struct iovec entry = {buffer.data(), buffer.size()};
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, false, 0, 1024, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, false, 4000, 512, 0, nullptr, nullptr),
            AIOMGR_ERROR_ENDOFFILE);
  EXPECT_EQ(AIOMgr_Queue(handle, &entry, 1, true, 0, 1024, 0, nullptr, nullptr), 0u);
  // The answer is ignored; the point is that the call is counted as i=1.
  AIOMgr_IoctlSync(handle, FIONREAD, nullptr);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  // Capturing starts just before the exit, which is where the statistics lines are written.
  LogCapture log;
  AIOMgr_Exit();
  /* Requested bytes are counted, not transferred ones. */
  EXPECT_TRUE(log.Saw("AIOMGR-S : stat o=1 r=2 w=1 i=1 br=1536 bw=1024\n"));
  EXPECT_FALSE(log.Saw("AIOMGR-U"));
}

using AIOMgrDeathTest = AIOMgrTest;

// Each EXPECT_DEATH statement runs in a child process. The panics therefore change nothing in this
// process: the handle stays null until the real open in the middle and can still be closed after
// the oversized read.
TEST_F(AIOMgrDeathTest, MisuseEndsInPanic) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  AIOMgrHandle *handle = nullptr;
  EXPECT_DEATH(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED,
                           FILEIO_OPEN, "Simple"),
               "NOT_IMPLEMENTED lib/aiomgr/simple:217");
  EXPECT_DEATH(AIOMgr_Open(&handle, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"),
               "ASSERT lib/aiomgr/aioMgr:510 bugNr=34742");
  EXPECT_DEATH(AIOMgr_AddMgr(gAIOMgrs[0]), "AIOMgr_AddMgr: Attempt to insert AIOMgr Simple twice");
  EXPECT_DEATH(AIOMgr_Sync(nullptr), "ASSERT lib/aiomgr/aioMgr:1015 bugNr=21986");
  EXPECT_DEATH(AIOMgr_DelMgr(&scriptedOps),
               "AIOMgr_DelMgr: Attempt to delete non-existent AIOMgr Scripted");
  ASSERT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, "Simple"), 0u);
  std::string buffer(16, '\0');
  struct iovec entry = {buffer.data(), buffer.size()};
  EXPECT_DEATH(AIOMgr_Queue(handle, &entry, 1, false, 0, 0xFFFFFFFF, 0, nullptr, nullptr),
               "NOT_IMPLEMENTED lib/aiomgr/simple:348");
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
  /* "Unbuf" drops the unbuffered flag instead. */
  ASSERT_EQ(AIOMgr_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED,
                        FILEIO_OPEN, "Unbuf"),
            0u);
  uint32_t flags = 0;
  EXPECT_EQ(AIOMgr_GetFlags(handle, &flags), 0u);
  EXPECT_EQ(flags & FILEIO_OPEN_UNBUFFERED, 0u);
  EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

}  // namespace
