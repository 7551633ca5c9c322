/*
 * The operations of the flat file, called in-process on a disk opened by the daemon's own init:
 * the operation table, the status byte of init, sector-aligned reads and writes with their
 * clipping at the end of the disk, attributes, the listing, and who may read and write.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../lib/rireVuvur/fuseDaemon.h"
#include "flatImage.h"
#include "fsyncSpy.h"
#include "keySafe.h"
#include "preference.h"
#include "preferenceSandbox.h"
#include "qorDivuVov.h"
#include "qorError.h"
#include "runDirectory.h"

namespace {

// Drives the daemon's file operations by calling them in this process, with no kernel mount. The
// fixture makes a small flat disk in a temporary directory, fills the global daemon state and lets
// init open the disk through the kit; tests then call the operation table and compare the results
// with the extent file itself. Two hooks, one for the caller's identity and one for the disk open,
// let a test pose as another user or record and refuse opens. State and hooks are global, so
// teardown resets the hooks and closes what is open, and tests that run init in a loop close the
// disk themselves between rounds.
constexpr size_t kSectors = 8;
// 8 sectors of 512 bytes make 4096, so the last sector starts at 3584 and 4096 is the first offset
// past the end; the offsets in the cases below rest on this.
constexpr int kDiskBytes = kSectors * 512;

/* The caller that the access rules see, as a test sets it. */
FuseDaemonCaller gTestCaller;
// The supplementary groups of the pretended caller. They are kept beside gTestCaller because that
// holds only a function for fetching groups, not the list.
std::vector<gid_t> gTestGroups;

// Copies at most size entries but returns the full count, as libfuse's fuse_getgroups does, so
// that a return above size tells the asker its list was too short. With groups 7 and 4000 and size
// 1 it stores 7 and returns 2.
int TestGroups(int size, gid_t list[]) {
  for (int i = 0; i < size && i < static_cast<int>(gTestGroups.size()); i++) {
    list[i] = gTestGroups[static_cast<size_t>(i)];
  }
  return static_cast<int>(gTestGroups.size());
}

// Replaces the lookup of the requesting user once a test installs it. The flag is ignored, so real
// and effective identity are the same here.
void TestCaller(bool /*useEffectiveId*/, FuseDaemonCaller *caller) {
  *caller = gTestCaller;
}

/* What init handed to the disk open, which then opens as the kit does. */
struct OpenCall {
  // Counts opens since the test last assigned an empty OpenCall; a test that checks the count must
  // reset it before it runs init.
  int calls = 0;
  KeySafeUserRing *keyRing = nullptr;
  uint32_t flags = 0;
};
// Global because the open hook is a plain function with no argument through which a test could
// pass its own record.
OpenCall gOpenCall;

// Notes the arguments before it opens, so an open that the kit refuses is counted as well, then
// passes them on unchanged so that the test still works on a real disk.
QorError RecordingOpen(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                       KeySafeUserRing *keyRing, QorDivuVovHandle **disk) {
  gOpenCall.calls++;
  gOpenCall.keyRing = keyRing;
  gOpenCall.flags = flags;
  return QorDivuVovOpenInt(connection, path, flags, keyRing, disk);
}

/* The root directory's entries as readdir fills them. */
int CollectName(void *buffer, const char *name, const struct stat * /*status*/, off_t /*offset*/,
                enum fuse_fill_dir_flags /*flags*/) {
  // The buffer is whatever the test gave to readdir, which must therefore be a pointer to a vector
  // of strings.
  static_cast<std::vector<std::string> *>(buffer)->push_back(name);
  // Zero tells the daemon that there is room for more entries; libfuse's filler returns 1 when its
  // buffer is full.
  return 0;
}

// C++ does not turn a plain 0 into an enum value, hence the cast.
constexpr enum fuse_readdir_flags kNoReaddirFlags = static_cast<enum fuse_readdir_flags>(0);

// Gives each test a fresh disk and handle, with the disk not yet opened. A test first sets what it
// needs on the handle, such as readOnly, openFlags or keyRing, and installs its hooks, and only
// then runs init through RunInit or OpenDisk, because init decides from these how to open.
class FlatOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/flatOps.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    image_ = dir_ + "/disk.plax";
    extent_ = FlatDiskExtentPath(image_);
    bytes_ = MakeFlatDisk(image_, kSectors);
    // Later checks index into these bytes by disk offset, so a wrong size has to stop the test
    // here.
    ASSERT_EQ(bytes_.size(), static_cast<size_t>(kDiskBytes));
    ASSERT_EQ(QorDivuVov_Init(1, 0, nullptr, nullptr, nullptr, "/usr/lib/ostrel"), QOR_OK);
    handle_ = RireVuvurAllocHandle();
    // With a null second argument realpath allocates its result. The handle keeps that pointer,
    // and diskName gets a copy of its own instead of sharing it.
    char *real = realpath(image_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    handle_->backingPath = real;
    handle_->diskName = strdup(real);
    // The state outlives a test, so the fields are set explicitly. A descriptor of -1 stands for
    // no pipe; RunInit puts real ones in before it calls init.
    FuseDaemonState &state = gFuseDaemonState;
    state.handle = handle_;
    state.params = nullptr;
    state.givenConnection = nullptr;
    state.localBackingPath = nullptr;
    state.errorChannel = -1;
    state.statusPipe = -1;
    state.fuse = nullptr;
  }

  // Has to cope with a test that never ran init, one whose init failed and one that closed the
  // disk itself. The order matters: the disk is closed before its connection, and both before the
  // kit is shut down.
  void TearDown() override {
    FuseDaemonSetCallerFunction(nullptr);
    FuseDaemonSetOpenFunction(nullptr);
    FuseDaemonState &state = gFuseDaemonState;
    if (state.disk != nullptr) {
      EXPECT_EQ(QorDivuVov_Close(state.disk), QOR_OK);
    }
    if (state.connection != nullptr) {
      QorDivuVov_Disconnect(state.connection);
    }
    FuseDaemonReleaseBacking();
    state.disk = nullptr;
    state.connection = nullptr;
    state.handle = nullptr;
    // Some tests set the capacity by hand without opening a disk, so it is cleared here and not
    // left for the next test.
    state.capacity = 0;
    RireVuvurFreeHandle(handle_);
    QorDivuVov_Exit();
    std::filesystem::remove_all(dir_);
  }

  /* Runs the daemon's init as libfuse would and returns the status byte it wrote; errorLine
   * receives what it told the user's terminal. */
  int RunInit(std::string *errorLine = nullptr) {
    // The write ends go to the daemon's state and the read ends stay here. What init writes, one
    // byte and a short line, fits into the pipes' buffers, so it can finish in this same thread
    // before anything is read.
    int statusPipe[2];
    int errorPipe[2];
    EXPECT_EQ(pipe(statusPipe), 0);
    EXPECT_EQ(pipe(errorPipe), 0);
    gFuseDaemonState.statusPipe = statusPipe[1];
    gFuseDaemonState.errorChannel = errorPipe[1];
    EXPECT_EQ(FuseDaemonInit(nullptr, nullptr), nullptr);
    // Both ends that init holds must be closed by it; reading then cannot block.
    EXPECT_EQ(gFuseDaemonState.statusPipe, -1);
    EXPECT_EQ(gFuseDaemonState.errorChannel, -1) << "init closes the error channel";
    // If init left a write end open, the checks above have already failed; closing it here keeps
    // the reads below from waiting forever for an end of file.
    for (int *fd : {&gFuseDaemonState.statusPipe, &gFuseDaemonState.errorChannel}) {
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    }
    // Starts as something other than 0, so that a byte that never arrived cannot pass for success.
    uint8_t status = 0xFF;
    EXPECT_EQ(read(statusPipe[0], &status, 1), 1);
    uint8_t extra = 0;
    // A read of 0 means end of file, which a pipe reports only once its last write end is closed
    // and its data used up.
    EXPECT_EQ(read(statusPipe[0], &extra, 1), 0) << "one byte, then the pipe is closed";
    char text[512] = {};
    // The last byte of the array is left alone, so the text stays terminated. If init wrote
    // nothing, the read gives 0 and errorLine becomes empty.
    ssize_t got = read(errorPipe[0], text, sizeof text - 1);
    if (errorLine != nullptr) {
      *errorLine = got > 0 ? std::string(text, static_cast<size_t>(got)) : "";
    }
    close(statusPipe[0]);
    close(errorPipe[0]);
    return status;
  }

  // For tests in which opening is only the preparation. It returns void because ASSERT checks need
  // that, and a failed one leaves this helper, not the test that called it.
  void OpenDisk() { ASSERT_EQ(RunInit(), 0); }

  // Tests go through the table, as libfuse does, so a wrong entry in it would show up as well.
  const struct fuse_operations &Ops() const { return *FuseDaemonGetOperations(); }

  // The buffer's size is the size of the request. No file info is passed, so the operation has to
  // work from the path alone.
  int Read(const char *path, std::vector<uint8_t> *buffer, off_t offset) {
    return Ops().read(path, reinterpret_cast<char *>(buffer->data()), buffer->size(), offset,
                      nullptr);
  }

  int Write(const char *path, const std::vector<uint8_t> &buffer, off_t offset) {
    return Ops().write(path, reinterpret_cast<const char *>(buffer.data()), buffer.size(), offset,
                       nullptr);
  }

  std::string dir_;
  std::string image_;  /* the descriptor: the backing file */
  std::string extent_; /* where the disk's bytes are */
  std::vector<uint8_t> bytes_;
  FuseDiskHandle *handle_ = nullptr;
};

// The whole structure is compared, so an operation added to the table fails this test just as a
// missing one does. Entries not set here are null from the empty initialiser.
TEST_F(FlatOps, TableHoldsExactlyTheNineOperations) {
  struct fuse_operations expected = {};
  expected.getattr = FuseDaemonGetattr;
  expected.open = FuseDaemonOpen;
  expected.release = FuseDaemonRelease;
  expected.read = FuseDaemonRead;
  expected.write = FuseDaemonWrite;
  expected.fsync = FuseDaemonFsync;
  expected.readdir = FuseDaemonReaddir;
  expected.init = FuseDaemonInit;
  expected.access = FuseDaemonAccess;
  EXPECT_EQ(memcmp(&expected, FuseDaemonGetOperations(), sizeof expected), 0)
      << "create, truncate, unlink, chmod and the rest stay empty so that libfuse refuses them";
}

TEST_F(FlatOps, InitOpensTheDiskAndReportsZero) {
  LogCapture log;
  ASSERT_EQ(RunInit(), 0);
  EXPECT_NE(gFuseDaemonState.disk, nullptr);
  EXPECT_NE(gFuseDaemonState.connection, nullptr);
  // The capacity counts sectors, so it is 8 here and not 4096.
  EXPECT_EQ(gFuseDaemonState.capacity, kSectors);
  // The fixture supplies no connect parameters, which is why both the vmSpec and the server are
  // logged as (null).
  EXPECT_TRUE(log.Saw("LIBFUSE   :Opening disk - vmSpec -(null)-, server -(null)-, disk -" +
                      std::string(handle_->backingPath) + "- \n"));
}

// Deleting the descriptor before init makes the open fail. The failure has to arrive in three
// places: the status byte, the line for the terminal and the log.
TEST_F(FlatOps, InitThatCannotOpenReportsItsStatusByteAndTellsTheTerminal) {
  std::filesystem::remove(image_);
  LogCapture log;
  std::string errorLine;
  EXPECT_EQ(RunInit(&errorLine), RIREVUVUR_DISK_CANT_OPEN);
  EXPECT_EQ(gFuseDaemonState.disk, nullptr);
  EXPECT_EQ(gFuseDaemonState.connection, nullptr) << "the connection init made is closed again";
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // line begins whatever reason follows.
  EXPECT_EQ(errorLine.rfind("Failed to open disk: ", 0), 0u) << errorLine;
  EXPECT_TRUE(log.Saw("LIBFUSE   : Failed to open disk: "));
}

// Runs init three times on one handle, with a ring, with a ring and read-only, and with neither,
// and checks what reached the open hook each time.
TEST_F(FlatOps, KeyRingOfTheCommandLineReachesTheOpen) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS);
  FuseDaemonSetOpenFunction(RecordingOpen);
  struct Case {
    KeySafeUserRing *keyRing;
    bool readOnly;
    uint32_t flags;
  };
  for (const Case &c : {Case{ring, false, 0}, Case{ring, true, QORDIVUVOV_FLAG_OPEN_READ_ONLY},
                        Case{nullptr, false, 0}}) {
    SCOPED_TRACE(c.readOnly);
    // Without this reset the count would carry over and the check for exactly one open would fail
    // in the second round.
    gOpenCall = {};
    handle_->keyRing = c.keyRing;
    handle_->readOnly = c.readOnly;
    LogCapture log;
    ASSERT_EQ(RunInit(), 0);
    EXPECT_EQ(gOpenCall.calls, 1);
    EXPECT_EQ(gOpenCall.keyRing, c.keyRing);
    EXPECT_EQ(gOpenCall.flags, c.flags);
    EXPECT_FALSE(log.Saw("Continuing without encryption"));
    // The next round's init stores a new disk and connection in the same fields, so the old ones
    // are closed first or they would be lost.
    EXPECT_EQ(QorDivuVov_Close(gFuseDaemonState.disk), QOR_OK);
    gFuseDaemonState.disk = nullptr;
    QorDivuVov_Disconnect(gFuseDaemonState.connection);
    gFuseDaemonState.connection = nullptr;
  }
  // The handle lives until teardown, so it must let go of the ring before the ring is destroyed.
  handle_->keyRing = nullptr;
  KeySafeUserRing_Destroy(ring);
}

// Three causes have a status of their own, and the two others tried here fall back to the general
// one for a disk that cannot be opened.
TEST_F(FlatOps, StatusByteFollowsTheKitCode) {
  struct Case {
    QorError error;
    uint8_t status;
  };
  // A kit code can carry further detail in its upper 32 bits. The fourth row puts 0x0F there and
  // must still give the same status as the plain locked code in the second row.
  const Case cases[] = {
      {QOR_E_DISK_INVALIDDISK, RIREVUVUR_DISK_INVALID},
      {QOR_E_FILE_ALREADY_LOCKED, RIREVUVUR_DISK_NOT_SAFE},
      {QOR_E_FILE_ACCESS_ERROR, RIREVUVUR_PERM},
      {(uint64_t{0x0F} << 32) | QOR_E_FILE_ALREADY_LOCKED, RIREVUVUR_DISK_NOT_SAFE},
      {QOR_E_FILE_NOT_FOUND, RIREVUVUR_DISK_CANT_OPEN},
      {QOR_E_FAIL, RIREVUVUR_DISK_CANT_OPEN},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FuseDaemonStatusFromError(c.error), c.status) << c.error;
  }
}

TEST_F(FlatOps, ReadsAreWholeSectorsClippedAtTheEnd) {
  OpenDisk();
  struct Case {
    off_t offset;
    size_t size;
    int result;
    bool logsBeyondEnd;
  };
  // An offset of 256 or a size of 100 is not a whole number of sectors and fails. A read of 4096
  // at 2048 would end at 6144, past the end at 4096, so 2048 bytes come back. Starting exactly at
  // 4096 is an ordinary end of file, 0 and no log line, while 4608 also gives 0 but is logged.
  const Case cases[] = {
      {256, 512, -EIO, false},   {0, 100, -EIO, false},  {0, 4096, 4096, false},
      {2048, 4096, 2048, false}, {4096, 4096, 0, false}, {4608, 4096, 0, true},
      {3584, 512, 512, false},
  };
  for (const Case &c : cases) {
    LogCapture log;
    // The filler makes bytes that the read did not touch recognisable afterwards.
    std::vector<uint8_t> buffer(c.size, 0xEE);
    EXPECT_EQ(Read("/flat", &buffer, c.offset), c.result) << c.offset << "+" << c.size;
    EXPECT_EQ(log.Saw("LIBFUSE   : Read starts beyond end of disk.\n"), c.logsBeyondEnd)
        << c.offset;
    // A negative result is an error, not a length, and would put the end of the range before its
    // start.
    if (c.result > 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.result, bytes_.begin() + c.offset));
      EXPECT_TRUE(std::all_of(buffer.begin() + c.result, buffer.end(), [](uint8_t byte) {
        return byte == 0xEE;
      })) << "nothing is written past the clipped size";
    }
  }
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(Read("/", &buffer, 0), -EISDIR);
  EXPECT_EQ(Read("/other", &buffer, 0), -ENOENT);
  EXPECT_EQ(Read("flat", &buffer, 512), 512) << "the name without its slash is the flat file";
}

TEST_F(FlatOps, WritesReachTheDiskAndNeverGrowIt) {
  OpenDisk();
  std::vector<uint8_t> data(1024, 0x5A);
  EXPECT_EQ(Write("/flat", data, 1024), 1024);
  std::vector<uint8_t> expected = bytes_;
  std::fill(expected.begin() + 1024, expected.begin() + 2048, 0x5A);
  // Asks for 512 bytes more than the disk has; if the write had made the extent longer, the result
  // would be longer than expected and differ.
  EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes + 512), expected);

  // From 3584 to the end at 4096 there are 512 bytes, so half of the 1024 are written and that is
  // the count returned.
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(1024, 0x11), 3584), 512) << "clipped at the end";
  std::fill(expected.begin() + 3584, expected.end(), 0x11);
  {
    LogCapture log;
    // As with reads, a start exactly at the end gives 0 silently, and one sector further on it is
    // logged too. In both cases no error is returned.
    EXPECT_EQ(Write("/flat", data, kDiskBytes), 0);
    EXPECT_FALSE(log.Saw("LIBFUSE   : File cannot be grown.\n"));
    EXPECT_EQ(Write("/flat", data, kDiskBytes + 512), 0);
    EXPECT_TRUE(log.Saw("LIBFUSE   : File cannot be grown.\n"));
  }
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(100, 0x22), 0), -EIO);
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x22), 100), -EIO);
  EXPECT_EQ(Write("/", data, 0), -EISDIR);
  EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes + 512), expected)
      << "refused writes change nothing and the disk keeps its size";
}

TEST_F(FlatOps, FsyncFlushesTheDiskAndReportsItsFailure) {
  OpenDisk();
  // The spy is in place before the write and the flush, so the list read afterwards covers both.
  fsyncspy::Scope spy;
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x3C), 512), 512);
  EXPECT_EQ(Ops().fsync("/flat", 0, nullptr), 0);
  std::vector<std::string> synced = fsyncspy::FilesSynced();
  EXPECT_NE(std::find(synced.begin(), synced.end(), extent_), synced.end())
      << "the extent holding the disk's bytes was synced";

  // Two different codes, to show that the system's own errno comes back and not one fixed value.
  // The flag is 1 here and 0 above, so both forms of the call are covered.
  for (int error : {EIO, ENOSPC}) {
    spy.FailFileSyncs("-flat.plax", error);
    // Made anew in each round, so that the second failure cannot pass on the log line of the
    // first.
    LogCapture log;
    EXPECT_EQ(Ops().fsync("/flat", 1, nullptr), -error)
        << "a failed flush is never reported as success";
    EXPECT_TRUE(log.Saw("LIBFUSE   : Failed to flush disk: "));
  }
  spy.FailFileSyncs("", 0);
  EXPECT_EQ(Ops().fsync("/other", 0, nullptr), -ENOENT);
}

TEST_F(FlatOps, ReadOnlyDiskRefusesWritesBeforeLookingAtAlignment) {
  handle_->readOnly = true;
  OpenDisk();
  // A write of 100 bytes gives -EIO on a writable disk. Getting -EACCES here shows that the right
  // to write is judged first.
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(100, 0x22), 0), -EACCES);
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x22), 0), -EACCES);
  EXPECT_EQ(Ops().access("/flat", W_OK), -EACCES);
  EXPECT_EQ(Ops().access("/flat", R_OK), 0);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(Read("/flat", &buffer, 0), 512);
  EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes), bytes_);
}

/* The disk of read-only partition mounts: init opens it read-only, and the first open of flat
 * for writing (by a caller who may write it) opens it for writing, once; until then no file of
 * the disk changes, and afterwards writes reach it. */
TEST_F(FlatOps, ADiskOfReadOnlyMountsIsOpenedForWritingByTheFirstOpenForWriting) {
  // The handle's readOnly stays false: setting that would refuse writes altogether, while this
  // flag only puts off the open for writing.
  handle_->openFlags = RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND;
  FuseDaemonSetOpenFunction(RecordingOpen);
  gOpenCall = {};
  OpenDisk();
  EXPECT_EQ(gOpenCall.calls, 1);
  EXPECT_EQ(gOpenCall.flags, QORDIVUVOV_FLAG_OPEN_READ_ONLY)
      << "read-only, and the program's own flag never reaches the kit";
  // A snapshot of both files that make up the disk, since an open for writing could alter the
  // descriptor without touching the extent.
  auto files = [this] {
    std::ifstream descriptor(image_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(descriptor)),
                     std::istreambuf_iterator<char>());
    return std::make_pair(text, ReadFileRange(extent_, 0, kDiskBytes));
  };
  const auto before = files();
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(Read("/flat", &buffer, 512), 512);
  struct fuse_file_info info = {};
  info.flags = O_RDONLY;
  EXPECT_EQ(Ops().open("/flat", &info), 0);
  EXPECT_EQ(Ops().fsync("/flat", 0, nullptr), 0);
  // With mode 0600 the pretended user 5000, who is not the owner, has no rights at all, which sets
  // up the refusal below.
  ASSERT_EQ(chmod(image_.c_str(), 0600), 0);
  FuseDaemonSetCallerFunction(TestCaller);
  gTestCaller = {5000, 5000, TestGroups};
  gTestGroups.clear();
  info.flags = O_RDWR;
  // The caller is judged before the kit is asked, so the count below stays at 1 and the disk is
  // still open read-only.
  EXPECT_EQ(Ops().open("/flat", &info), -EACCES) << "a caller who may not write it";
  EXPECT_EQ(gOpenCall.calls, 1);
  EXPECT_TRUE(files() == before) << "nothing written before an open for writing";

  gTestCaller = {0, 0, TestGroups};
  // Root passes whatever the mode, so this is the open that makes the daemon open the disk a
  // second time, now with no flags, which means for writing.
  EXPECT_EQ(Ops().open("/flat", &info), 0);
  EXPECT_EQ(gOpenCall.calls, 2);
  EXPECT_EQ(gOpenCall.flags, 0u);
  // Write-only counts as writing just as O_RDWR does, but the disk is already writable and is not
  // opened again.
  info.flags = O_WRONLY;
  EXPECT_EQ(Ops().open("/flat", &info), 0);
  EXPECT_EQ(gOpenCall.calls, 2) << "opened for writing once";
  EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x5A), 1024), 512);
  std::vector<uint8_t> expected = bytes_;
  std::fill(expected.begin() + 1024, expected.begin() + 1536, 0x5A);
  EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes), expected);
}

// What the hook below returns for an open for writing. A test sets it before each round, as the
// hook has no argument of its own for it.
QorError gWritableRefusal = QOR_OK;

/* The kit's open, refusing every open for writing with gWritableRefusal. */
QorError RefusingWritableOpen(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                              KeySafeUserRing *keyRing, QorDivuVovHandle **disk) {
  if ((flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) == 0) {
    return gWritableRefusal;
  }
  return QorDivuVovOpenInt(connection, path, flags, keyRing, disk);
}

/* A disk that cannot be opened for writing: the opener of flat hears why (a run says it), a
 * write fails the same way, and the disk is served read-only again, unchanged. */
TEST_F(FlatOps, ADiskThatCannotBeOpenedForWritingIsServedReadOnlyAgain) {
  struct Case {
    const char *name;
    QorError refusal;
    int result;
  };
  // A lock and a missing permission have an errno of their own; the other refusals are reported as
  // a read-only file system, even one such as a file not found.
  const Case cases[] = {
      {"locked by another program", QOR_E_FILE_ALREADY_LOCKED, -EBUSY},
      {"not the daemon's user's to write", QOR_E_FILE_ACCESS_ERROR, -EACCES},
      {"read-only", QOR_E_FILE_READ_ONLY, -EROFS},
      {"any other failure", QOR_E_FILE_NOT_FOUND, -EROFS},
  };
  handle_->openFlags = RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND;
  FuseDaemonSetOpenFunction(RefusingWritableOpen);
  // Read at once, before the first init, so the comparison at the end of each round also covers
  // whatever the opens themselves might do to the descriptor.
  const std::string descriptor = [this] {
    std::ifstream file(image_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gWritableRefusal = c.refusal;
    // Init succeeds despite the refusing hook, because for such a disk it asks for a read-only
    // open.
    OpenDisk();
    struct fuse_file_info info = {};
    info.flags = O_RDWR;
    EXPECT_EQ(Ops().open("/flat", &info), c.result);
    // No successful open for writing came before this, yet the write must give the same errno as
    // the open did, not a general one.
    EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x5A), 0), c.result);
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(Read("/flat", &buffer, 512), 512);
    EXPECT_EQ(buffer, std::vector<uint8_t>(bytes_.begin() + 512, bytes_.begin() + 1024));
    FuseDaemonState &state = gFuseDaemonState;
    // The failed attempt must leave an open disk behind, or the reads above and the close below
    // would have nothing to work on.
    ASSERT_NE(state.disk, nullptr);
    EXPECT_EQ(QorDivuVov_Close(state.disk), QOR_OK);
    QorDivuVov_Disconnect(state.connection);
    state.disk = nullptr;
    state.connection = nullptr;
    FuseDaemonReleaseBacking();
    std::ifstream file(image_, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>()) == descriptor);
    EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes), bytes_);
  }
}

// Stays false while init runs, as init itself opens read-only, and is set just before the release
// whose read-only open is meant to fail.
bool gRefuseReadOnlyOpens = false;

/* The kit's open, recorded, refusing read-only opens while gRefuseReadOnlyOpens is set. */
QorError ReadOnlyRefusingOpen(QorDivuVovConnection *connection, const char *path, uint32_t flags,
                              KeySafeUserRing *keyRing, QorDivuVovHandle **disk) {
  // A refused open returns without reaching RecordingOpen, so it is counted here to keep the
  // number of attempts complete.
  if (gRefuseReadOnlyOpens && (flags & QORDIVUVOV_FLAG_OPEN_READ_ONLY) != 0) {
    gOpenCall.calls++;
    gOpenCall.flags = flags;
    return QOR_E_FILE_ALREADY_LOCKED;
  }
  return RecordingOpen(connection, path, flags, keyRing, disk);
}

/* A disk opened for writing on demand is opened read-only again when the last of its writable
 * opens is released, not before and not by a read-only one's; a later open for writing opens it
 * for writing again. When the read-only open fails it is served for writing on, its data kept. */
TEST_F(FlatOps, TheLastWritersReleaseOpensTheDiskReadOnlyAgain) {
  // When the read-only open is refused, the last flags are 0: the daemon asked for read-only, was
  // turned down and then opened for writing once more.
  struct Case {
    const char *name;
    bool refuseReadOnly;
    uint32_t flagsAfterLastRelease; /* of the last open the kit was asked for */
    const char *logLine;
  };
  const Case cases[] = {
      {"read-only again", false, QORDIVUVOV_FLAG_OPEN_READ_ONLY,
       "LIBFUSE   : The disk is open read-only again.\n"},
      {"the read-only open refused", true, 0u,
       "LIBFUSE   : Cannot open the disk read-only again: "},
  };
  handle_->openFlags = RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND;
  FuseDaemonSetOpenFunction(ReadOnlyRefusingOpen);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gRefuseReadOnlyOpens = false;
    gOpenCall = {};
    OpenDisk();
    struct fuse_file_info writer = {};
    writer.flags = O_RDWR;
    struct fuse_file_info reader = {};
    reader.flags = O_RDONLY;
    // Two writers and one reader share the disk. Init made the first kit open and the first writer
    // the second; the other two opens add none, hence the count of 2.
    ASSERT_EQ(Ops().open("/flat", &writer), 0);
    ASSERT_EQ(Ops().open("/flat", &writer), 0);
    ASSERT_EQ(Ops().open("/flat", &reader), 0);
    ASSERT_EQ(gOpenCall.calls, 2);
    // Release gets the same file info as the open, and its flags are what tells a writer from a
    // reader. One writer is still left after these two.
    EXPECT_EQ(Ops().release("/flat", &writer), 0);
    EXPECT_EQ(Ops().release("/flat", &reader), 0);
    EXPECT_EQ(gOpenCall.calls, 2) << "a writer is left";
    EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0x5A), 1024), 512);
    gRefuseReadOnlyOpens = c.refuseReadOnly;
    LogCapture log;
    EXPECT_EQ(Ops().release("/flat", &writer), 0);
    EXPECT_TRUE(log.Saw(c.logLine));
    EXPECT_EQ(gOpenCall.flags, c.flagsAfterLastRelease);
    ASSERT_NE(gFuseDaemonState.disk, nullptr);
    // Looks at the extent directly, so it shows that the data reached the file and is not just
    // held by the daemon.
    std::vector<uint8_t> expected = bytes_;
    std::fill(expected.begin() + 1024, expected.begin() + 1536, 0x5A);
    EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes), expected) << "flushed";
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(Read("/flat", &buffer, 1024), 512);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x5A));
    // After the last release the count is 3 if the disk went back to read-only, so the next writer
    // brings it to 4. If that was refused the disk is still writable and the next writer adds
    // nothing.
    const int calls = gOpenCall.calls;
    // Cleared so that the final release, and the init of a following round, can open read-only.
    gRefuseReadOnlyOpens = false;
    EXPECT_EQ(Ops().open("/flat", &writer), 0);
    EXPECT_EQ(gOpenCall.calls, c.refuseReadOnly ? calls : calls + 1);
    EXPECT_EQ(gOpenCall.flags, 0u) << "open for writing";
    EXPECT_EQ(Write("/flat", std::vector<uint8_t>(512, 0xA5), 0), 512);
    EXPECT_EQ(Ops().release("/flat", &writer), 0);
    std::fill(expected.begin(), expected.begin() + 512, 0xA5);
    EXPECT_EQ(ReadFileRange(extent_, 0, kDiskBytes), expected);
    FuseDaemonState &state = gFuseDaemonState;
    ASSERT_NE(state.disk, nullptr);
    EXPECT_EQ(QorDivuVov_Close(state.disk), QOR_OK);
    QorDivuVov_Disconnect(state.connection);
    state.disk = nullptr;
    state.connection = nullptr;
    FuseDaemonReleaseBacking();
    // The next round opens the same disk, which now holds this round's writes, so they become its
    // starting content.
    bytes_ = expected;
  }
}

// Cutting the extent to 1024 bytes behind the daemon's back leaves its capacity at 8 sectors. A
// read at 2048 is therefore not clipped but handed to the kit, which fails for lack of data.
TEST_F(FlatOps, KitFailureBecomesEioWithItsLogLine) {
  OpenDisk();
  ASSERT_EQ(truncate(extent_.c_str(), 1024), 0);
  LogCapture log;
  std::vector<uint8_t> buffer(1024);
  EXPECT_EQ(Read("/flat", &buffer, 2048), -EIO);
  EXPECT_TRUE(log.Saw("LIBFUSE   : Failed to handle read request: "));
}

TEST_F(FlatOps, SystemErrorsKeepTheirErrnoAndOthersAreEio) {
  // Builds a kit code as it looks when the disk library failed: that library's error in the upper
  // 32 bits and a general failure in the lower.
  auto fromDiskLibrary = [](uint32_t divuVovError) {
    return (static_cast<QorError>(divuVovError) << 32) | QOR_E_FAIL;
  };
  // For a system error the errno sits from bit 16 upwards, so ENOSPC, 28 on Linux, is stored as
  // 0x1C0000 beside the kind.
  EXPECT_EQ(FuseDaemonErrnoFromError(fromDiskLibrary(DIVUVOV_SYSTEM | (ENOSPC << 16))), ENOSPC);
  EXPECT_EQ(FuseDaemonErrnoFromError(fromDiskLibrary(DIVUVOV_SYSTEM | (EROFS << 16))), EROFS);
  EXPECT_EQ(FuseDaemonErrnoFromError(fromDiskLibrary(DIVUVOV_SYSTEM)), EIO)
      << "a system error without an errno is still a failure";
  // Another kind of error has its own number in other bits; it must not be read as an errno and so
  // becomes EIO.
  EXPECT_EQ(FuseDaemonErrnoFromError(fromDiskLibrary(DIVUVOV_FILEIO | (10 << 12))), EIO);
  EXPECT_EQ(FuseDaemonErrnoFromError(fromDiskLibrary(DIVUVOV_OUTOFRANGE)), EIO);
  // A full or read-only file system keeps its meaning whichever kind the disk library chose.
  for (DivuVovError full : {DivuVov_MakeErrorFromErrno(ENOSPC),
                            DivuVov_MakeErrorFromFileIO(FILEIO_WRITE_ERROR_NOSPC)}) {
    EXPECT_EQ(FuseDaemonErrnoFromError(QorDivuVovTranslateDivuVovError(full)), ENOSPC) << full;
  }
  EXPECT_EQ(FuseDaemonErrnoFromError(QOR_E_DISK_FULL), ENOSPC);
  EXPECT_EQ(FuseDaemonErrnoFromError(
                QorDivuVovTranslateDivuVovError(DivuVov_MakeError(DIVUVOV_RDONLY, 0, 0))),
            EROFS);
  // Reading past the end of a file has no errno to match it, so it falls back to EIO as well.
  EXPECT_EQ(FuseDaemonErrnoFromError(QorDivuVovTranslateDivuVovError(
                DivuVov_MakeErrorFromFileIO(FILEIO_READ_ERROR_EOF))),
            EIO);
}

TEST_F(FlatOps, ListingHoldsOnlyFlat) {
  OpenDisk();
  std::vector<std::string> names;
  // The listing has no entries for the directory itself or its parent, just the one file.
  EXPECT_EQ(Ops().readdir("/", &names, CollectName, 0, nullptr, kNoReaddirFlags), 0);
  EXPECT_EQ(names, std::vector<std::string>{"flat"});
  names.clear();
  // The listing is handed over whole from offset 0, so a request to go on from a later offset is
  // refused. The list was cleared before, to show that neither refused call adds a name.
  EXPECT_EQ(Ops().readdir("/", &names, CollectName, 1, nullptr, kNoReaddirFlags), -EINVAL);
  EXPECT_EQ(Ops().readdir("/flat", &names, CollectName, 0, nullptr, kNoReaddirFlags), -ENOTDIR);
  EXPECT_TRUE(names.empty());
}

TEST_F(FlatOps, AttributesOfALocalDisk) {
  ASSERT_EQ(chmod(image_.c_str(), 0640), 0);
  OpenDisk();
  struct stat backing;
  ASSERT_EQ(stat(image_.c_str(), &backing), 0);
  struct stat status;
  ASSERT_EQ(Ops().getattr("/flat", &status, nullptr), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask drops the file type bits and leaves the permissions, which are those of the backing
  // file.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_uid, backing.st_uid);
  EXPECT_EQ(status.st_size, kDiskBytes);
  EXPECT_EQ(status.st_blocks, static_cast<blkcnt_t>(kSectors));
  EXPECT_EQ(status.st_blksize, 512);

  ASSERT_EQ(Ops().getattr("/", &status, nullptr), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0555u);
  EXPECT_EQ(status.st_nlink, 2u);

  // Near misses: a longer name, something below the file, the directory by another name, an empty
  // path and the descriptor's own name, which is not visible in the mount.
  for (const char *path : {"/flatter", "/flat/x", "/.", "", "/disk.plax"}) {
    EXPECT_EQ(Ops().getattr(path, &status, nullptr), -ENOENT) << path;
  }

  // Set after the disk was opened, so the attributes must look at the flag on each call. Taking
  // the write bits from 0640 leaves 0440.
  handle_->readOnly = true;
  ASSERT_EQ(Ops().getattr("/flat", &status, nullptr), 0);
  EXPECT_EQ(status.st_mode & 07777, 0440u) << "the write bits go on a read-only disk";
  EXPECT_EQ(status.st_size, kDiskBytes);
}

/* The daemon answers from the files it holds, never by their names: a name can be made to lead
 * into a FUSE mount whose daemon does not answer. Here the disk's folder is renamed away and
 * another, holding a file of the same name, put in its place. */
TEST_F(FlatOps, AttributesComeFromTheFilesHeldNotFromTheirNames) {
  ASSERT_EQ(chmod(image_.c_str(), 0640), 0);
  OpenDisk();
  struct stat folder;
  ASSERT_EQ(stat(dir_.c_str(), &folder), 0);
  std::string away = dir_ + ".away";
  ASSERT_EQ(rename(dir_.c_str(), away.c_str()), 0);
  // Puts the real folder back when the test ends, even if an ASSERT leaves it early. The
  // replacement is removed first, since a rename cannot take the place of a folder that is not
  // empty, and teardown then finds the disk under its usual name.
  struct Back {
    std::string from, to;
    ~Back() {
      std::filesystem::remove_all(to);
      rename(from.c_str(), to.c_str());
    }
  } back{away, dir_};
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  std::ofstream(image_) << "another file\n";
  // Differs from the 0640 of the real descriptor, so the mode alone tells which of the two files
  // was looked at.
  ASSERT_EQ(chmod(image_.c_str(), 0604), 0);

  struct stat status;
  ASSERT_EQ(Ops().getattr("/flat", &status, nullptr), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "not those of the file held";
  EXPECT_EQ(status.st_size, kDiskBytes);
  ASSERT_EQ(Ops().getattr("/", &status, nullptr), 0);
  EXPECT_EQ(status.st_ino, folder.st_ino) << "not the folder held";
  EXPECT_EQ(status.st_mode & 07777, 0555u);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK, true), 0);
}

TEST_F(FlatOps, AttributesOfARemoteDisk) {
  // No init is run: for a remote disk the attributes come from the handle and the capacity, here
  // set by hand to 16 sectors or 8192 bytes, with no backing file to ask.
  handle_->isRemote = true;
  gFuseDaemonState.capacity = 16;
  struct stat status;
  ASSERT_EQ(Ops().getattr("/flat", &status, nullptr), 0);
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0600));
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_size, 16 * 512);
  EXPECT_EQ(status.st_blocks, 16);
  ASSERT_EQ(Ops().getattr("/", &status, nullptr), 0);
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
  EXPECT_EQ(status.st_nlink, 2u);
  handle_->readOnly = true;
  ASSERT_EQ(Ops().getattr("/flat", &status, nullptr), 0);
  EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0400));
}

/* The backing file belongs to uid 4000, gid 4000; the caller varies. */
TEST_F(FlatOps, LocalFlatFileIsJudgedForTheCallerNotTheDaemon) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the backing file is given to another owner: this case runs as root";
  }
  OpenDisk();
  EXPECT_GE(gFuseDaemonState.backingFile, 0) << "init keeps the backing file at hand";
  EXPECT_GE(gFuseDaemonState.backingWatch, 0) << "and watches it: changes below apply at once";
  // Done after init on purpose, so the daemon has to notice the new owner and the modes set in the
  // loop while it runs.
  ASSERT_EQ(chown(image_.c_str(), 4000, 4000), 0);
  FuseDaemonSetCallerFunction(TestCaller);
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int access; /* R_OK, W_OK or both */
    int result;
  };
  // Just one class of permission bits applies. With 0066 the owner is refused although group and
  // others may read, and 0640 lets a caller in through group 4000 whether it is the main group or
  // a supplementary one. Root may read and write even at 0000, but nobody executes the file, and
  // asking for 0, mere existence, succeeds without any rights.
  const Case cases[] = {
      {0600, 4000, 1, {}, R_OK | W_OK, 0},   {0600, 5000, 4000, {}, R_OK, -EACCES},
      {0640, 5000, 4000, {}, R_OK, 0},       {0640, 5000, 4000, {}, W_OK, -EACCES},
      {0640, 5000, 1, {7, 4000}, R_OK, 0},   {0640, 5000, 1, {7}, R_OK, -EACCES},
      {0604, 5000, 1, {}, R_OK, 0},          {0604, 5000, 1, {}, W_OK, -EACCES},
      {0066, 4000, 4000, {}, R_OK, -EACCES}, {0000, 0, 0, {}, R_OK | W_OK, 0},
      {0600, 0, 0, {}, X_OK, -EACCES},       {0600, 5000, 1, {}, 0, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(chmod(image_.c_str(), c.mode), 0);
    gTestCaller = {c.uid, c.gid, TestGroups};
    gTestGroups = c.groups;
    EXPECT_EQ(FuseDaemonCheckAccess("/flat", c.access, true), c.result)
        << std::oct << c.mode << std::dec << " uid " << c.uid << " access " << c.access;
  }

  // The same rule guards the transfers and the access operation.
  ASSERT_EQ(chmod(image_.c_str(), 0600), 0);
  gTestCaller = {5000, 5000, TestGroups};
  gTestGroups.clear();
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(Read("/flat", &buffer, 0), -EACCES);
  EXPECT_EQ(Write("/flat", buffer, 0), -EACCES);
  EXPECT_EQ(Ops().access("/flat", R_OK), -EACCES);
  // The directory has mode 0555, so a user who may not read the file can still list and enter it,
  // but not write to it.
  EXPECT_EQ(Ops().access("/", R_OK | X_OK), 0);
  EXPECT_EQ(Ops().access("/", W_OK), -EACCES);
  EXPECT_EQ(Ops().access("/other", R_OK), -ENOENT);
  // The owner gets through under the same mode 0600 that refused user 5000 just above.
  gTestCaller = {4000, 4000, TestGroups};
  EXPECT_EQ(Read("/flat", &buffer, 0), 512);
  EXPECT_EQ(Write("/flat", buffer, 0), 512);
}

/* A write rewrites the descriptor (a new file renamed over the old): the checks that follow
 * judge the file the name holds now, not the one the daemon opened at its start. */
TEST_F(FlatOps, AccessFollowsADescriptorReplacedByTheFirstWrite) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the backing file is given to another owner: this case runs as root";
  }
  OpenDisk();
  ASSERT_EQ(chown(image_.c_str(), 4000, 4000), 0);
  ASSERT_EQ(chmod(image_.c_str(), 0600), 0);
  FuseDaemonSetCallerFunction(TestCaller);
  gTestCaller = {4000, 4000, TestGroups};
  gTestGroups.clear();
  struct stat before;
  ASSERT_EQ(stat(image_.c_str(), &before), 0);
  std::vector<uint8_t> buffer(512, 0x5A);
  // This is the write that makes the disk library replace the descriptor, and the flush after it
  // completes the work before the file is looked at again.
  ASSERT_EQ(Write("/flat", buffer, 0), 512);
  ASSERT_EQ(Ops().fsync("/flat", 0, nullptr), 0);
  struct stat after;
  ASSERT_EQ(stat(image_.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid) << "the rewritten descriptor keeps its owner";
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "and its mode";
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK | W_OK, true), 0);

  // Changes the file that now holds the name. If the daemon still judged the one it opened at
  // first, the write right would seem to be there.
  ASSERT_EQ(chmod(image_.c_str(), 0400), 0);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", W_OK, true), -EACCES)
      << "a write right taken from the descriptor's name applies at once, whichever file that is";
  EXPECT_EQ(Write("/flat", buffer, 0), -EACCES);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK, true), 0);

  // The extent is still in place and the disk still open, but access is judged by the descriptor,
  // and without it there is nothing to grant rights from.
  ASSERT_EQ(unlink(image_.c_str()), 0);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK, true), -ENOENT)
      << "a disk whose descriptor is gone is no longer the caller's to read";
}

// With no local backing file to take an owner or mode from, the file counts as root's with mode
// 0600. Asking for mere existence still succeeds for others, and execution is refused even to
// root.
TEST_F(FlatOps, RemoteDiskAdmitsOnlyRoot) {
  handle_->isRemote = true;
  FuseDaemonSetCallerFunction(TestCaller);
  gTestCaller = {5000, 5000, TestGroups};
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK, true), -EACCES);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", W_OK, true), -EACCES);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", 0, true), 0);
  gTestCaller = {0, 0, TestGroups};
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", R_OK | W_OK, true), 0);
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", X_OK, true), -EACCES);
  EXPECT_EQ(FuseDaemonCheckAccess("/", R_OK, true), 0);
  EXPECT_EQ(FuseDaemonCheckAccess("/other", R_OK, true), -ENOENT);
  handle_->readOnly = true;
  EXPECT_EQ(FuseDaemonCheckAccess("/flat", W_OK, true), -EACCES);

  // The shared rule below the daemon's check takes the name without its slash and a bare user ID,
  // with 1 as an example of a user other than root.
  EXPECT_EQ(FuseCommonRemoteAccessForUser("flat", R_OK, 0), 0);
  EXPECT_EQ(FuseCommonRemoteAccessForUser("flat", R_OK, 1), -EACCES);
}

/* The daemon's option text follows the preference and the read-only flag. */
class DaemonOptions : public PreferenceSandbox {
 protected:
  // Builds the arguments for an otherwise empty handle, starting from an empty list, so the
  // program name in the result comes from the daemon's code too. The strings are copied out before
  // libfuse frees the list they belong to.
  std::vector<std::string> Args(bool readOnly) {
    FuseDiskHandle handle = {};
    handle.readOnly = readOnly;
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    FuseDaemonBuildArgs(&handle, &args);
    std::vector<std::string> result(args.argv, args.argv + args.argc);
    fuse_opt_free_args(&args);
    return result;
  }
};

// The options are compared as one string, so their order counts: ro stands between allow_other and
// default_permissions.
TEST_F(DaemonOptions, OptionTextInItsOrder) {
  ASSERT_TRUE(Preference_InitDefault());
  using Argv = std::vector<std::string>;
  EXPECT_EQ(Args(false), (Argv{"rireVuvurLib", "-o", "allow_other,default_permissions"}));
  EXPECT_EQ(Args(true), (Argv{"rireVuvurLib", "-o", "allow_other,ro,default_permissions"}));
}

// The extra word takes the place after allow_other, where ro stands for a read-only disk; the rest
// of the text is unchanged.
TEST_F(DaemonOptions, DebugPreferenceAddsDebug) {
  ASSERT_TRUE(Preference_Define("rireVuvur.debug=TRUE", false));
  ASSERT_TRUE(Preference_InitDefault());
  using Argv = std::vector<std::string>;
  EXPECT_EQ(Args(false), (Argv{"rireVuvurLib", "-o", "allow_other,debug,default_permissions"}));
}

}  // namespace
