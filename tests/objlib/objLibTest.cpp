/*
 * Exercises the object library against real files in a temporary directory: handles, transfers,
 * sizes, paths, extension parameters and its life cycle. Most tests use a fixture that initialises
 * the library before the body and shuts it down after; the life cycle tests do without it, since
 * the initialised state is what they examine. Requests take one of two routes: without a
 * completion the result is returned, with one the call returns OBJLIB_ASYNC and the result reaches
 * Record. Later tests replace the ioctl, the sleep or the whole I/O manager with scripted
 * functions, which are process-wide and so are put back or reset around each use.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../lib/objlib/objLibInt.h"
#include "aioMgr.h"
#include "diskLibTestSupport.h"
#include "fileIO.h"
#include "objLib.h"

namespace {

/* One completion call, as the library reports it. */
struct Completion {
  // Counted rather than flagged, so that a completion run twice shows up as 2 and one that never
  // ran as 0.
  int calls = 0;
  uint32_t token = 0;
  uint64_t bytes = 0;
  ObjLibError error = 0;
};

// The count adds up while the other fields are overwritten, so they hold the last call's values.
// The data pointer must lead to a Completion that is still alive when the request completes.
void Record(void *data, uint32_t token, uint64_t bytes, ObjLibError error) {
  auto *completion = static_cast<Completion *>(data);
  completion->calls++;
  completion->token = token;
  completion->bytes = bytes;
  completion->error = error;
}

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is
// too high by the same amount each time. Compare two results; do not read one as an exact number.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR *directory = opendir("/proc/self/fd");
  while (readdir(directory) != nullptr) {
    count++;
  }
  closedir(directory);
  return count;
}

// Pairs one ObjLib_Init with one ObjLib_Exit around each test. The directory is a member, so it is
// destroyed only after TearDown: the library shuts down while the directory object still exists.
class ObjLibTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
  void TearDown() override { ObjLib_Exit(); }

  // Opens an existing file and reports a failure without ending the test. The id starts at 0,
  // which is no valid handle, so callers that cannot go on without a handle check for it. A null
  // manager name leaves the choice of manager to the library.
  uint32_t Open(const std::string &path, uint32_t access, const char *manager = nullptr) {
    ObjLibOpenParams params = {};
    params.path = path.c_str();
    params.access = access;
    params.openAction = FILEIO_OPEN;
    params.managerName = manager;
    uint32_t id = 0;
    ObjLibError error = ObjLib_Open(&params, &id);
    EXPECT_EQ(error, 0u) << ObjLib_Err2String(error);
    return id;
  }

  TempDir dir_;
};

// Ids are handed out by counting up from the last one issued. The test steers that counter
// directly to reach the wrap without four billion opens.
TEST_F(ObjLibTest, HandleIdsStartAtOneSkipIdsInUseAndNeverIssueZero) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  uint32_t first = Open(path, FILEIO_OPEN_ACCESS_READ);
  uint32_t second = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  /* A closed id is not reused at once: ids keep counting up. */
  EXPECT_EQ(ObjLib_Close(&first), 0u);
  EXPECT_EQ(first, 1u); /* the id is not cleared */
  uint32_t third = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(third, 3u);
  /* At the top of the range the ids wrap to 1, skipping 0 and the ids still in use. */
  uint32_t low = 0;
  // Makes 1 the next candidate again. It is free because the first handle was closed, while 2 and
  // 3 remain open.
  objLibLastHandleId = 0;
  low = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(low, 1u);
  // The next open gets 0xFFFFFFFF. The one after wraps: 0 is never issued, 1, 2 and 3 are in use,
  // so it gets 4.
  objLibLastHandleId = 0xFFFFFFFE;
  uint32_t top = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(top, 0xFFFFFFFFu);
  uint32_t wrapped = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(wrapped, 4u); /* 1, 2 and 3 are open */
  // The first handle is absent because it was closed above; its number now belongs to the handle
  // in low.
  for (uint32_t id : {second, third, low, top, wrapped}) {
    EXPECT_EQ(ObjLib_Close(&id), 0u) << id;
  }
}

// The parameter is the name of the I/O manager to open with, so the same expectations are held
// against each manager listed at the instantiation below.
class ObjLibTransferTest : public ObjLibTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ObjLibTransferTest, WriteAndReadWithAndWithoutCompletion) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 64 * 1024);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_RW, GetParam());
  ASSERT_NE(id, 0u);

  std::string first(4096, 'w');
  std::string second(512, 'z');
  // Two buffers written as one run: 4096 + 512 = 4608 bytes, the total given in the request, which
  // covers file offsets 8192 to 12800.
  struct iovec writeEntries[] = {{first.data(), first.size()}, {second.data(), second.size()}};
  Completion written;
  ObjLibIORequest write = {writeEntries, 2, 1, 8192, 4608, 77, Record, &written};
  // OBJLIB_ASYNC says that the result goes to the completion, not that it is still to come: with
  // these managers the completion has already run when the call returns, as the count on the next
  // line shows.
  EXPECT_EQ(ObjLib_Queue(id, &write), OBJLIB_ASYNC);
  EXPECT_EQ(written.calls, 1);
  EXPECT_EQ(written.token, 77u);
  EXPECT_EQ(written.bytes, 4608u);
  EXPECT_EQ(written.error, 0u);
  /* The request now carries the library's completion; it is not restored. */
  EXPECT_EQ(write.completion, ObjLibCmplFn);

  std::string readBack(8192, '\0');
  struct iovec readEntries[] = {{readBack.data(), 4096}, {readBack.data() + 4096, 4096}};
  // The read starts 2048 bytes before the written range and ends 1536 bytes after it: 2048 + 4096
  // + 512 + 1536 = 8192. It therefore also shows that the bytes on both sides were left alone, and
  // that the split between buffers need not match the write's.
  ObjLibIORequest read = {readEntries, 2, 0, 6144, 8192, 0, nullptr, nullptr};
  EXPECT_EQ(ObjLib_Queue(id, &read), 0u);
  EXPECT_EQ(readBack, PatternBytes(6144, 2048) + first + second + PatternBytes(12800, 1536));

  Completion readDone;
  std::string again(512, '\0');
  struct iovec againEntry = {again.data(), again.size()};
  // Offset 12288 is 8192 + 4096, where the second write buffer landed.
  ObjLibIORequest readAgain = {&againEntry, 1, 0, 12288, 512, 5, Record, &readDone};
  EXPECT_EQ(ObjLib_Queue(id, &readAgain), OBJLIB_ASYNC);
  EXPECT_EQ(readDone.calls, 1);
  EXPECT_EQ(readDone.error, 0u);
  EXPECT_EQ(again, second);
  EXPECT_EQ(ObjLib_Close(&id), 0u);
  // Read back from the file itself after the close, so the data is shown to have reached the file
  // and not just the handle.
  EXPECT_EQ(FileBytes(path).substr(8192, 4608), first + second);
}

TEST_P(ObjLibTransferTest, ReadPastTheEndIsReadEof) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 1536);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_READ, GetParam());
  ASSERT_NE(id, 0u);
  std::string buffer(1024, '\0');
  struct iovec entry = {buffer.data(), buffer.size()};
  // The file ends at 1536, so a read of 1024 bytes at 1024 can deliver only 512. Without a
  // completion the caller learns just the error; the completion below also gets the number of
  // bytes that arrived.
  ObjLibIORequest direct = {&entry, 1, 0, 1024, 1024, 0, nullptr, nullptr};
  EXPECT_EQ(ObjLib_Queue(id, &direct), OBJLIB_READEOF);
  Completion completion;
  ObjLibIORequest withCompletion = {&entry, 1, 0, 1024, 1024, 2, Record, &completion};
  EXPECT_EQ(ObjLib_Queue(id, &withCompletion), OBJLIB_ASYNC);
  EXPECT_EQ(completion.error, OBJLIB_READEOF);
  EXPECT_EQ(completion.bytes, 512u);
  EXPECT_EQ(buffer.substr(0, 512), PatternBytes(1024, 512));
  EXPECT_STREQ(ObjLib_Err2String(completion.error), "Read beyond end of object");
  EXPECT_EQ(ObjLib_Close(&id), 0u);
}

/* The reader that skips the registry reads what the queue reads, and refuses a read that would
 * stop at the end of the file (the queue then tells how much arrived). */
TEST_P(ObjLibTransferTest, SyncReaderReadsAsTheQueue) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 4096);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_READ, GetParam());
  ASSERT_NE(id, 0u);
  // Only one handle is open, so the next id belongs to nothing and yields no reader.
  EXPECT_EQ(ObjLib_GetSyncReader(id + 1), nullptr);
  ObjLibSyncReader *reader = ObjLib_GetSyncReader(id);
  ASSERT_NE(reader, nullptr);
  std::string buffer(1024, '\0');
  struct iovec entries[] = {{buffer.data(), 512}, {buffer.data() + 512, 512}};
  EXPECT_TRUE(ObjLib_ReadSync(reader, entries, 2, 1536, 1024));
  EXPECT_EQ(buffer, PatternBytes(1536, 1024));
  // 3584 + 1024 = 4608 goes past the 4096 bytes of the file, so the read is refused; the one above
  // ends at 2560 and succeeds.
  EXPECT_FALSE(ObjLib_ReadSync(reader, entries, 2, 3584, 1024));
  EXPECT_EQ(ObjLib_Close(&id), 0u);
}

/* A caller may close the handle from its own completion, which a manager can run inside the
 * queue call: nothing of the closed object may be touched after the completion returns. */
TEST_P(ObjLibTransferTest, CompletionThatClosesTheHandle) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 8192);
  struct Closer {
    uint32_t id = 0;
    Completion done;
  };
  // Captures nothing, so it converts to the plain function pointer a request holds; its state
  // comes in through the data pointer. The result is recorded before the handle is closed.
  auto closeInCompletion = [](void *data, uint32_t token, uint64_t bytes, ObjLibError error) {
    auto *closer = static_cast<Closer *>(data);
    Record(&closer->done, token, bytes, error);
    EXPECT_EQ(ObjLib_Close(&closer->id), 0u);
  };
  // The read goes first and fills the buffer, not the file. The write then puts its 'c' bytes at
  // 4096, which the check after the loop finds.
  for (bool isWrite : {false, true}) {
    Closer closer;
    closer.id = Open(path, FILEIO_OPEN_ACCESS_RW, GetParam());
    ASSERT_NE(closer.id, 0u);
    std::string buffer(4096, 'c');
    struct iovec entry = {buffer.data(), buffer.size()};
    ObjLibIORequest request = {&entry, 1, isWrite ? 1u : 0u, 4096,
                               4096,   9, closeInCompletion, &closer};
    EXPECT_EQ(ObjLib_Queue(closer.id, &request), OBJLIB_ASYNC);
    EXPECT_EQ(closer.done.calls, 1);
    EXPECT_EQ(closer.done.error, 0u);
    EXPECT_EQ(closer.done.bytes, 4096u);
    // The ioctl needs a handle of its own, since the first one was closed by its completion.
    Closer ioctlCloser;
    ioctlCloser.id = Open(path, FILEIO_OPEN_ACCESS_RW, GetParam());
    int pending = 0;
    ObjLibIoctlRequest ioctlRequest = {};
    ioctlRequest.command = FIONREAD;
    ioctlRequest.argument = &pending;
    ioctlRequest.token = 3;
    ioctlRequest.completion = closeInCompletion;
    ioctlRequest.completionData = &ioctlCloser;
    // Neither the return value nor the reported error is checked, so the outcome of FIONREAD on
    // this file does not matter: what counts is that the completion ran once and could close the
    // handle.
    ObjLib_Ioctl(ioctlCloser.id, &ioctlRequest);
    EXPECT_EQ(ioctlCloser.done.calls, 1);
  }
  EXPECT_EQ(FileBytes(path).substr(4096, 4096), std::string(4096, 'c'));
}

TEST_P(ObjLibTransferTest, SizeProbeTruncateSyncAndAllocation) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 3072);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_RW, GetParam());
  ASSERT_NE(id, 0u);
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(id, &size), 0u);
  EXPECT_EQ(size, 3072u);
  // At least one of the two outputs must be given; with neither there is nothing to answer.
  EXPECT_EQ(ObjLib_GetAllocSize(id, nullptr, nullptr), OBJLIB_INVALID);
  // Grows the file from 3072 bytes to 1 MiB without writing data, which is why the allocated size
  // stays below the size.
  EXPECT_EQ(ObjLib_Truncate(id, 1 << 20), 0u);
  uint64_t allocated = 0;
  EXPECT_EQ(ObjLib_GetAllocSize(id, &size, &allocated), 0u);
  EXPECT_EQ(size, uint64_t{1} << 20);
  EXPECT_LT(allocated, size); /* the extension is a hole */
  EXPECT_EQ(ObjLib_Sync(id), 0u);
  /* The probe answers "unsupported" for a size the file can reach, success for one it cannot. */
  EXPECT_EQ(ObjLib_SupportsSize(id, uint64_t{1} << 40), OBJLIB_UNSUPPORTED);
  // 2^63 is one more than a signed 64-bit file offset can hold, so no file can reach it. Mind the
  // sense of the result: 0 here does not mean that the size can be used.
  EXPECT_EQ(ObjLib_SupportsSize(id, uint64_t{1} << 63), 0u);
  bool isAsync = true;
  // Starts as true so that the false read afterwards must have been written by the call.
  EXPECT_EQ(ObjLib_IsHandleAsync(id, &isAsync), 0u);
  EXPECT_FALSE(isAsync);
  // A missing output pointer is answered with OBJLIB_UNINIT here, not with OBJLIB_INVALID as in
  // ObjLib_GetAllocSize.
  EXPECT_EQ(ObjLib_IsHandleAsync(id, nullptr), OBJLIB_UNINIT);
  EXPECT_EQ(ObjLib_ForceSyncMode(id, true), 0u);
  EXPECT_FALSE(ObjLib_Wait(id, nullptr, nullptr));
  /* Neither manager sets the allocation size. */
  EXPECT_EQ(ObjLib_SetAllocSize(id, 1 << 21, nullptr, nullptr), OBJLIB_UNSUPPORTED);
  Completion completion;
  // An unsupported operation keeps to the completion route too: the call returns OBJLIB_ASYNC and
  // the refusal arrives through the completion, exactly once.
  EXPECT_EQ(ObjLib_SetAllocSize(id, 1 << 21, Record, &completion), OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.error, OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_HandleExtOp(id, nullptr), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_Close(&id), 0u);
}

// Each test of the suite runs once under each name. The names are looked up by the library when a
// file is opened, so they must match those of registered managers.
INSTANTIATE_TEST_SUITE_P(Managers, ObjLibTransferTest, ::testing::Values("Simple", "Unbuf"));

// Three kinds of bad id are tried: one that was valid and is closed, one never issued, and 0. The
// calls that return an error code answer OBJLIB_INVALID for them, either directly or through the
// completion.
TEST_F(ObjLibTest, UnknownOrClosedHandleIsInvalidEverywhere) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_RW);
  uint32_t closed = id;
  ASSERT_EQ(ObjLib_Close(&closed), 0u);
  std::string buffer(512, '\0');
  struct iovec entry = {buffer.data(), buffer.size()};
  for (uint32_t missing : {id, 99u, 0u}) {
    ObjLibIORequest direct = {&entry, 1, 0, 0, 512, 0, nullptr, nullptr};
    EXPECT_EQ(ObjLib_Queue(missing, &direct), OBJLIB_INVALID);
    Completion completion;
    ObjLibIORequest withCompletion = {&entry, 1, 0, 0, 512, 4, Record, &completion};
    EXPECT_EQ(ObjLib_Queue(missing, &withCompletion), OBJLIB_ASYNC);
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.token, 4u);
    EXPECT_EQ(completion.error, OBJLIB_INVALID);
    ObjLibIoctlRequest ioctlRequest = {};
    EXPECT_EQ(ObjLib_Ioctl(missing, &ioctlRequest), OBJLIB_INVALID);
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(missing, &size), OBJLIB_INVALID);
    EXPECT_EQ(ObjLib_Truncate(missing, 0), OBJLIB_INVALID);
    EXPECT_EQ(ObjLib_Sync(missing), OBJLIB_INVALID);
    EXPECT_EQ(ObjLib_SupportsSize(missing, 0), OBJLIB_INVALID);
    EXPECT_EQ(ObjLib_ForceSyncMode(missing, true), OBJLIB_INVALID);
    EXPECT_EQ(ObjLib_SetAllocSize(missing, 0, nullptr, nullptr), OBJLIB_INVALID);
    // ObjLib_Close takes the address of an id, so it gets a copy of the loop's value.
    uint32_t again = missing;
    EXPECT_EQ(ObjLib_Close(&again), OBJLIB_INVALID);
  }
  LogCapture log;
  // ObjLib_Wait returns only a bool, so the bad id shows in the log alone.
  EXPECT_FALSE(ObjLib_Wait(99, nullptr, nullptr));
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib_Wait Not a valid handleID : 99\n"));
  // The loop asked for a truncation to 0 through the closed id; the contents being whole shows
  // that it did not reach the file.
  EXPECT_EQ(FileBytes(path), PatternBytes(0, 512));
}

// The judge is asked before the file is touched, and its refusal reaches the caller as EACCES. It
// belongs to the thread that set it.
TEST_F(ObjLibTest, AThreadsPathJudgeSeesEveryOpenAndRemovalFirst) {
  std::string path = dir_ / "file";
  WritePatternFile(path, 512);
  struct Seen {
    std::vector<std::pair<std::string, bool>> calls;
    bool allow = false;
  } seen;
  // Notes the path and whether writing was asked for, then gives the answer the test has set. It
  // leaves the resolved path unset, so an allowed open goes on with the path as given.
  auto judge = [](void *data, const char *judged, bool write, bool, char **) {
    Seen *record = static_cast<Seen *>(data);
    record->calls.emplace_back(judged, write);
    return record->allow;
  };
  ObjLib_SetPathJudge(judge, &seen, nullptr, nullptr);
  struct Case {
    uint32_t access;
    uint32_t action;
    bool write;
  };
  // The last column is what the judge must be told. Read access alone is not enough to count as
  // reading: emptying, creating, or deleting the file after use changes something, so those rows
  // expect a write.
  const Case cases[] = {
      {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, false},
      {FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN, true},
      {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_EMPTY, true},
      {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_CREATE, true},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP, FILEIO_OPEN, true},
  };
  for (const Case &c : cases) {
    seen.calls.clear();
    ObjLibOpenParams params = {};
    params.path = path.c_str();
    params.access = c.access;
    params.openAction = c.action;
    uint32_t id = 0;
    ObjLibError error = ObjLib_Open(&params, &id);
    EXPECT_EQ(ObjLib_ErrorCode(error), OBJLIB_ERRNO);
    EXPECT_EQ(ObjLib_ErrorDetail(error), static_cast<uint64_t>(EACCES));
    // Compares the whole list, so a second question to the judge for the same open would fail as
    // well.
    EXPECT_EQ(seen.calls, (std::vector<std::pair<std::string, bool>>{{path, c.write}}));
  }
  seen.calls.clear();
  EXPECT_EQ(ObjLib_ErrorCode(ObjLib_Unlink(path.c_str(), nullptr)), OBJLIB_ERRNO);
  EXPECT_EQ(seen.calls, (std::vector<std::pair<std::string, bool>>{{path, true}}));
  EXPECT_EQ(FileBytes(path), PatternBytes(0, 512));
  // Allowed, the open goes on; another thread has no judge.
  seen.allow = true;
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(ObjLib_Close(&id), 0u);
  seen.allow = false;
  // The answer is back to refusing, so this open succeeds only because the new thread has no judge
  // to ask.
  std::thread other([&] {
    uint32_t otherId = Open(path, FILEIO_OPEN_ACCESS_READ);
    EXPECT_EQ(ObjLib_Close(&otherId), 0u);
  });
  other.join();
  ObjLibPathJudge previous = nullptr;
  void *previousData = nullptr;
  // Removing the judge hands back the one that was set and its data, which lets a caller put a
  // previous judge back later.
  ObjLib_SetPathJudge(nullptr, nullptr, &previous, &previousData);
  EXPECT_EQ(previousData, &seen);
  EXPECT_NE(previous, nullptr);
  // The judge would still refuse at this point, so the success shows that it is no longer asked.
  id = Open(path, FILEIO_OPEN_ACCESS_READ);
  EXPECT_EQ(ObjLib_Close(&id), 0u);
}

// Uses no fixture, so the library must not be initialised when it starts. That holds as long as
// the other tests balance their ObjLib_Init and ObjLib_Exit calls.
TEST(ObjLibLifecycle, NothingWorksBeforeInit) {
  ObjLibOpenParams params = {};
  params.path = "/dev/null";
  uint32_t id = 0;
  EXPECT_EQ(ObjLib_Open(&params, &id), OBJLIB_UNINIT);
  ObjLibIORequest request = {};
  EXPECT_EQ(ObjLib_Queue(1, &request), OBJLIB_UNINIT);
  Completion completion;
  request.completion = Record;
  request.completionData = &completion;
  // Even before initialisation a request with a completion gets OBJLIB_ASYNC, and the real error
  // goes to the completion.
  EXPECT_EQ(ObjLib_Queue(1, &request), OBJLIB_ASYNC);
  EXPECT_EQ(completion.error, OBJLIB_UNINIT);
  EXPECT_EQ(ObjLib_Close(&id), OBJLIB_UNINIT);
  EXPECT_EQ(ObjLib_Sync(1), OBJLIB_UNINIT);
  // Unlike its neighbours, this call answers OBJLIB_INVALID and not OBJLIB_UNINIT when the library
  // is not initialised.
  EXPECT_EQ(ObjLib_ForceSyncMode(1, true), OBJLIB_INVALID);
  LogCapture log;
  EXPECT_FALSE(ObjLib_Wait(1, nullptr, nullptr));
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib_Wait : Objlib not initialized.\n"));
  ObjLib_Exit(); /* without init: nothing happens */
}

// Initialisation is counted: the second ObjLib_Init logs nothing new, the first ObjLib_Exit only
// lowers the count, and the last one does the cleanup.
TEST(ObjLibLifecycle, TwoInitsNeedTwoExitsBeforeObjectsAreClosed) {
  TempDir dir;
  std::string path = dir / "disk";
  WritePatternFile(path, 512);
  size_t before = OpenDescriptors();
  LogCapture log;
  ASSERT_TRUE(ObjLib_Init());
  ASSERT_TRUE(ObjLib_Init());
  EXPECT_EQ(log.Count("OBJLIB-LIB : Objlib initialized.\n"), 1u);
  ObjLibOpenParams params = {};
  params.path = path.c_str();
  params.access = FILEIO_OPEN_ACCESS_READ;
  uint32_t id = 0;
  ASSERT_EQ(ObjLib_Open(&params, &id), 0u);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  ObjLib_Exit();
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(id, &size), 0u);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // The object was never closed by the test, so the descriptor count falling back to its start
  // shows that the last exit closes what is still open.
  ObjLib_Exit();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib cleanup done.\n"));
  EXPECT_EQ(ObjLib_GetSize(id, &size), OBJLIB_UNINIT);
}

// The type comes from the start of the path. A prefix counts only if it matches in full and in
// lower case, with "://" behind the name; anything else is an ordinary file path of type 1.
TEST_F(ObjLibTest, BackendsByPathPrefix) {
  const struct {
    const char *path;
    uint32_t type;
  } cases[] = {
      {"/tmp/disk.plax", 1}, {"vblob://store/disk", 2}, {"quil://x", 3}, {"ferl://x", 4},
      {"default://x", 1},    {"VBLOB://x", 1},          {"vblob:/x", 1}, {"quilx://x", 1},
  };
  for (const auto &c : cases) {
    uint32_t type = 0;
    EXPECT_EQ(ObjLib_GetObjectType(c.path, &type), 0u);
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(ObjLib_IsDefaultType(c.path), c.type == 1) << c.path;
  }
  uint32_t type = 0;
  EXPECT_EQ(ObjLib_GetObjectType(nullptr, &type), OBJLIB_INVALID);
  /* Only the file backend has operations. */
  ObjLibOpenParams params = {};
  params.path = "vblob://store/disk";
  uint32_t id = 0;
  // The path is recognised as type 2, yet opening it fails: knowing a prefix and being able to
  // work with its backend are separate matters.
  EXPECT_EQ(ObjLib_Open(&params, &id), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_Unlink("quil://x", nullptr), OBJLIB_UNSUPPORTED);
  EXPECT_FALSE(ObjLib_PathExists("ferl://x"));
  /* "default://" is no prefix: an ordinary (here missing) file path. */
  params.path = "default://nowhere";
  EXPECT_EQ(ObjLib_Open(&params, &id), ObjLib_MakeError(OBJLIB_FILEIO, FILEIO_FILE_NOT_FOUND));

  EXPECT_STREQ(ObjLib_GetTypeName(1), "default");
  EXPECT_STREQ(ObjLib_GetTypeName(4), "ferl");
  EXPECT_STREQ(ObjLib_GetTypeName(0), "invalid");
  EXPECT_STREQ(ObjLib_GetTypeName(5), "invalid");
  // The prefix is allocated for the caller, who must free it.
  char *prefix = ObjLib_GetTypePrefix(3);
  EXPECT_STREQ(prefix, "quil://");
  free(prefix);
  // Names are matched without regard to case, unlike path prefixes. A name that is unknown or null
  // gives 5, the first number past the valid types 1 to 4.
  EXPECT_EQ(ObjLib_TypeFromName("VBlob"), 2u);
  EXPECT_EQ(ObjLib_TypeFromName("default"), 1u);
  EXPECT_EQ(ObjLib_TypeFromName("file"), 5u);
  EXPECT_EQ(ObjLib_TypeFromName(nullptr), 5u);
  bool required = false;
  EXPECT_EQ(ObjLib_IsExtentFileRequired(1, &required), 0u);
  EXPECT_TRUE(required);
  EXPECT_EQ(ObjLib_IsExtentFileRequired(2, &required), 0u);
  EXPECT_FALSE(required);
  EXPECT_EQ(ObjLib_IsExtentFileRequired(5, &required), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_GetDefaultObjectType("/tmp", &type), 0u);
  EXPECT_EQ(type, 1u);
  // A non-null marker that is never dereferenced: finding null afterwards shows that the call
  // wrote the output, meaning there is no translated path.
  char *newPath = reinterpret_cast<char *>(1);
  EXPECT_EQ(ObjLib_TranslatePath("/tmp/x", nullptr, nullptr, nullptr, nullptr, nullptr, &newPath),
            0u);
  EXPECT_EQ(newPath, nullptr);
  EXPECT_EQ(ObjLib_TranslatePath(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &newPath),
            OBJLIB_INVALOBJID);
}

TEST_F(ObjLibTest, CreateUnlinkAndPathQueries) {
  std::string path = dir_ / "created";
  ObjLibExtParams *ext = nullptr;
  ASSERT_EQ(ObjLib_CreateExtParams(path.c_str(), 1, 1, nullptr, 0, 0, nullptr, &ext), 0u);
  ObjLibCreateParams create = {};
  create.path = path.c_str();
  create.openAction = FILEIO_OPEN_CREATE_SAFE;
  create.access = FILEIO_OPEN_ACCESS_WRITE;
  create.mode = 0640;
  // The umask can take bits away from the mode given at creation. With the chmod asked for as
  // well, the test expects exactly 0640.
  create.chmodAfterCreate = 1;
  create.extParams = ext;
  ASSERT_EQ(ObjLib_Create(&create), 0u);
  struct stat info = {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_TRUE(ObjLib_PathExists(path.c_str()));
  /* Creating safely over an existing file fails with the FileIO result. */
  EXPECT_EQ(ObjLib_Create(&create), ObjLib_MakeError(OBJLIB_FILEIO, FILEIO_OPEN_ERROR_EXIST));
  // Both start at 1 so that the size of 0 for the empty file must have been written by the call.
  uint64_t size = 1;
  uint64_t allocated = 1;
  EXPECT_EQ(ObjLib_GetAllocSizeByPath(path.c_str(), &size, &allocated), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ObjLib_GetAllocSizeByPath(path.c_str(), nullptr, nullptr), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_Unlink(path.c_str(), nullptr), 0u);
  EXPECT_FALSE(ObjLib_PathExists(path.c_str()));
  LogCapture log;
  // A missing file is reported in two ways: removal gives the errno ENOENT, while the size query
  // below gives the FileIO result for a file not found.
  EXPECT_EQ(ObjLib_Unlink(path.c_str(), nullptr), ObjLib_MakeError(OBJLIB_ERRNO, ENOENT));
  EXPECT_TRUE(log.Saw("OBJLIB-FILEBE :FileBEUnlink : Failed to unlink the file '" + path + "'"));
  EXPECT_EQ(ObjLib_GetAllocSizeByPath(path.c_str(), &size, nullptr),
            ObjLib_MakeError(OBJLIB_FILEIO, FILEIO_FILE_NOT_FOUND));

  /* Bad creation parameters. */
  create.extParams = nullptr;
  // From here on the file no longer exists, so the path check at the end shows that bad parameters
  // are refused before anything is created.
  EXPECT_EQ(ObjLib_Create(&create), OBJLIB_INVALID);
  create.extParams = ext;
  ext->objectType = 5;
  EXPECT_EQ(ObjLib_Create(&create), OBJLIB_INVALID);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : Invalid object type.\n"));
  // The type must be valid again, because it is checked before the class and would otherwise hide
  // the class error.
  ext->objectType = 1;
  ext->objectClass = 4;
  EXPECT_EQ(ObjLib_Create(&create), OBJLIB_INVALID);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : Invalid object class.\n"));
  EXPECT_FALSE(ObjLib_PathExists(path.c_str()));
  ObjLib_FreeExtParams(&ext);
  EXPECT_EQ(ext, nullptr);
}

TEST_F(ObjLibTest, ExtensionParameters) {
  ObjLibExtParams *made = nullptr;
  LogCapture log;
  EXPECT_EQ(ObjLib_CreateExtParams("/tmp/x", 0, 1, nullptr, 0, 0, nullptr, &made), OBJLIB_INVALID);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib_CreateExtParams: Invalid object type.\n"));
  EXPECT_EQ(ObjLib_CreateExtParams("/tmp/x", 1, 0, nullptr, 0, 0, nullptr, &made), OBJLIB_INVALID);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib_CreateExtParams: Invalid object class.\n"));
  EXPECT_EQ(ObjLib_CreateExtParams(nullptr, 1, 1, nullptr, 0, 0, nullptr, &made), OBJLIB_INVALID);
  EXPECT_TRUE(log.Saw("OBJLIB-LIB : ObjLib_CreateExtParams: Invalid parameteres.\n"));
  EXPECT_EQ(made, nullptr);

  ASSERT_EQ(ObjLib_CreateExtParams("/tmp/x", 1, 2, "hint", 7, 8, nullptr, &made), 0u);
  EXPECT_STREQ(made->text, "hint");
  EXPECT_EQ(made->objectType, 1u);
  EXPECT_EQ(made->objectClass, 2u);
  EXPECT_EQ(made->wordA, 7u);
  EXPECT_EQ(made->wordB, 8u);

  ObjLibExtParams *copy = nullptr;
  ASSERT_EQ(ObjLib_CopyExtParams(made, &copy), 0u);
  // The copy owns a text of its own, so the two can be freed independently, as happens at the end
  // of the test.
  EXPECT_NE(copy->text, made->text);
  EXPECT_STREQ(copy->text, "hint");
  EXPECT_EQ(copy->objectClass, 2u);

  /* A clone to the same type on the same file system keeps the text and a zero word A. */
  ObjLibExtParams *clone = nullptr;
  std::string source = dir_ / "a";
  std::string destination = dir_ / "b";
  // No text is passed, so the source's "hint" is taken over. Word A is passed as 0 and keeps the
  // source's 7, while word B takes the 3 that was passed. The two paths are never created; their
  // common directory puts them on one file system.
  ASSERT_EQ(ObjLib_CloneExtParams(made, source.c_str(), destination.c_str(), 1, nullptr, 0, 3,
                                  nullptr, &clone),
            0u);
  EXPECT_STREQ(clone->text, "hint");
  EXPECT_EQ(clone->wordA, 7u);
  EXPECT_EQ(clone->wordB, 3u);
  EXPECT_EQ(clone->objectClass, 2u);
  ObjLib_FreeExtParams(&clone);
  // With another type nothing is inherited for word A: 0 stays 0, and the text is the one passed.
  ASSERT_EQ(ObjLib_CloneExtParams(made, source.c_str(), destination.c_str(), 2, "other", 0, 0,
                                  nullptr, &clone),
            0u);
  EXPECT_STREQ(clone->text, "other");
  EXPECT_EQ(clone->wordA, 0u);
  EXPECT_EQ(clone->objectType, 2u);
  ObjLib_FreeExtParams(&clone);
  EXPECT_EQ(
      ObjLib_CloneExtParams(made, nullptr, destination.c_str(), 1, nullptr, 0, 0, nullptr, &clone),
      OBJLIB_INVALID);
  EXPECT_EQ(clone, nullptr);

  ObjLibExtParams *fetched = nullptr;
  EXPECT_EQ(ObjLib_GetExtParams(nullptr, &fetched), OBJLIB_INVALOBJID);
  // Succeeds for a backend that cannot be opened, since the type is taken from the path's prefix.
  ASSERT_EQ(ObjLib_GetExtParams("quil://x", &fetched), 0u);
  EXPECT_EQ(fetched->objectType, 3u);
  ObjLib_FreeExtParams(&fetched);
  ObjLib_FreeExtParams(&copy);
  ObjLib_FreeExtParams(&made);
  EXPECT_EQ(made, nullptr);
  ObjLib_FreeExtParams(&made); /* nothing to free */
}

/* Ioctls through the AIO manager's seam. */
int gIoctlCalls = 0;
// Command 1 succeeds with the positive result 5. Any other command fails as the system call does,
// setting errno to EINVAL before returning -1.
int FakeIoctl(int, unsigned long command, void *) {
  gIoctlCalls++;
  return command == 1 ? 5 : (errno = EINVAL, -1);
}

TEST_F(ObjLibTest, IoctlWithAndWithoutCompletion) {
  std::string path = dir_ / "disk";
  WritePatternFile(path, 512);
  uint32_t id = Open(path, FILEIO_OPEN_ACCESS_READ);
  AIOMgrIoctlFn previous = AIOMgr_SetIoctlFunction(FakeIoctl);
  gIoctlCalls = 0;
  ObjLibIoctlRequest request = {};
  request.command = 1;
  // The ioctl's positive result travels as the detail of AIO class 0, which ObjLib_MakeError turns
  // into 0, so the caller sees plain success and not the 5.
  EXPECT_EQ(ObjLib_Ioctl(id, &request), ObjLib_MakeError(OBJLIB_AIOMGR, uint64_t{5} << 16));
  Completion completion;
  request = {};
  request.command = 2;
  request.token = 6;
  request.completion = Record;
  request.completionData = &completion;
  LogCapture log;
  EXPECT_EQ(ObjLib_Ioctl(id, &request), OBJLIB_ASYNC);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.token, 6u);
  EXPECT_EQ(completion.error, ObjLib_MakeError(OBJLIB_ERRNO, EINVAL));
  EXPECT_EQ(gIoctlCalls, 2);
  // The replacement applies to the whole process, so the former function must go back before other
  // tests run.
  AIOMgr_SetIoctlFunction(previous);
  EXPECT_EQ(ObjLib_Close(&id), 0u);
}

/* A manager scripted by the test, registered beside the built-in ones. */
std::vector<AIOMgrError> gOpenAnswers;
int gOpens = 0;
uint32_t gReportedFlags = 0;
// Gives the scripted answers in order, one for each open, and success once they run out. The
// handle is left untouched. Tests must reset gOpens, or the script would start in the middle.
AIOMgrError ScriptedOpen(AIOMgrNode *, AIOMgrHandle *, const char *, uint32_t, uint32_t) {
  AIOMgrError answer = static_cast<size_t>(gOpens) < gOpenAnswers.size() ? gOpenAnswers[gOpens] : 0;
  gOpens++;
  return answer;
}
AIOMgrError ScriptedFlags(AIOMgrHandle *, uint32_t *flags) {
  *flags = gReportedFlags;
  return 0;
}
// Operations not named here are null. The object has static storage, so the pointer given to
// AIOMgr_AddMgr stays valid for the whole run.
const AIOMgrOps scriptedOps = {
    .name = "Scripted",
    .open = ScriptedOpen,
    .getFlags = ScriptedFlags,
};

std::vector<uint64_t> gSleeps;
// Stands in for the real sleep: it notes the requested time and returns at once, so the retries
// take no time.
void RecordSleep(uint64_t microseconds) {
  gSleeps.push_back(microseconds);
}

TEST_F(ObjLibTest, OpenRetriesALockedFileAsOftenAsAsked) {
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  AIOMgrSleepFn previous = AIOMgr_SetSleepFunction(RecordSleep);
  const AIOMgrError locked = AIOMGR_ERROR_FILEIO | FILEIO_LOCK_FAILED << 16;
  // Ten answers are more than the six opens expected, so the opening cannot succeed by running out
  // of script, and a retry too many would show in the count.
  gOpenAnswers.assign(10, locked);
  gOpens = 0;
  gSleeps.clear();
  ObjLibOpenParams params = {};
  params.path = "locked-disk";
  params.access = FILEIO_OPEN_ACCESS_READ;
  params.lockRetries = 5;
  params.managerName = "Scripted";
  uint32_t id = 0;
  LogCapture log;
  EXPECT_EQ(ObjLib_Open(&params, &id), ObjLib_MakeError(OBJLIB_FILEIO, FILEIO_LOCK_FAILED));
  // lockRetries counts the repeats: one first attempt and 5 more make 6 opens, with a wait before
  // each repeat.
  EXPECT_EQ(gOpens, 6);
  /* Five waits of 300 ms: 1.5 s in all. */
  EXPECT_EQ(gSleeps, std::vector<uint64_t>(5, 300000));
  EXPECT_TRUE(log.Saw("OBJLIB-FILEBE : FileBEOpen: can't open 'locked-disk' : "));
  AIOMgr_SetSleepFunction(previous);
}

TEST_F(ObjLibTest, ManagerReportingNoFlagsLeavesTheRequestedAccess) {
  ASSERT_TRUE(AIOMgr_AddMgr(&scriptedOps));
  // With no answers scripted, each open succeeds.
  gOpenAnswers.clear();
  gOpens = 0;
  ObjLibOpenParams params = {};
  params.path = "any";
  params.access = FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_PRIVILEGED_IOCTL;
  params.managerName = "Scripted";
  // Flags of 0 mean that the manager has nothing to report, so the requested access stands. Any
  // flags it does report replace that access completely: with READ reported, neither the write
  // access nor the ioctl privilege remains.
  for (uint32_t reported : {0u, uint32_t{FILEIO_OPEN_ACCESS_READ}}) {
    gReportedFlags = reported;
    ObjLibObject *object = nullptr;
    // Calls the file backend directly, past the handle table. No id is issued, so the object must
    // be closed through the same operations and not with ObjLib_Close.
    ASSERT_EQ(fileBE.ops->open(&params, nullptr, sizeof(ObjLibHandleRecord), &object), 0u);
    EXPECT_EQ(object->backend, &fileBE);
    // The record and the object point at each other, which lets either be reached from the other.
    EXPECT_EQ(object->record->object, object);
    EXPECT_EQ(fileBE.ops->getOpenFlags(object), reported == 0 ? params.access : reported);
    EXPECT_EQ(fileBE.ops->close(object), 0u);
  }
}

}  // namespace
