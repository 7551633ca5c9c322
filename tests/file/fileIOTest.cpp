/*
 * Runs the file layer against real files in scratch directories and checks results, errno,
 * descriptor state and what is left on disk. Many tests walk a table of inputs and expected
 * outcomes. The two fixtures initialise their descriptors before the test body and close in
 * teardown what is still valid, so a body may stop at a failed assertion. Behaviour that depends
 * on user ids runs in a forked child, whose exit status names the step that failed. The kernel
 * version function, the ioctl table, the umask and the working directory are process-wide, so
 * tests that change them in the parent put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "file.h"
#include "fileIO.h"
#include "fileTestSupport.h"
#include "fsyncSpy.h"

namespace {

// The full message carries an id in parentheses in front of the text. The plain text is derived
// from it in the test, so the two cannot drift apart here.
struct ResultText {
  FileIOResult code;
  const char *message;
};

// FILEIO_ERROR_LAST has no row, because asking for its message ends the process. The NOSPC and
// DQUOT rows share their plain text and differ in the id alone, so the plain text cannot tell them
// apart.
const ResultText kResultTexts[] = {
    {FILEIO_SUCCESS, "@&!*@*@(msg.fileio.success)Success"},
    {FILEIO_CANCELLED, "@&!*@*@(msg.fileio.cancel)The operation was canceled by the user"},
    {FILEIO_ERROR, "@&!*@*@(msg.fileio.generic)Error"},
    {FILEIO_OPEN_ERROR_EXIST, "@&!*@*@(msg.fileio.exists)The file already exists"},
    {FILEIO_LOCK_FAILED, "@&!*@*@(msg.fileio.lock)Failed to lock the file"},
    {FILEIO_READ_ERROR_EOF, "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file"},
    {FILEIO_FILE_NOT_FOUND, "@&!*@*@(msg.fileio.notfound)Could not find the file"},
    {FILEIO_NO_PERMISSION, "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file"},
    {FILEIO_FILE_NAME_TOO_LONG, "@&!*@*@(msg.fileio.namelong)The file name is too long"},
    {FILEIO_WRITE_ERROR_FBIG, "@&!*@*@(msg.fileio.fBig)The file is too large"},
    {FILEIO_WRITE_ERROR_NOSPC, "@&!*@*@(msg.fileio.noSpc)There is no space left on the device"},
    {FILEIO_WRITE_ERROR_DQUOT, "@&!*@*@(msg.fileio.dQuot)There is no space left on the device"},
};

TEST(FileIOResults, MessagesAndPlainTexts) {
  for (const ResultText &entry : kResultTexts) {
    // The checks below sit in a loop, so the trace adds the code to a failure report.
    SCOPED_TRACE(entry.code);
    EXPECT_STREQ(FileIO_MsgError(entry.code), entry.message);
    // The plain text starts right after the first ')': "@&!*@*@(msg.fileio.generic)Error" gives
    // "Error". A new row needs a ')' that closes its id, as strchr would otherwise return null,
    // and no ')' inside the id.
    const char *plain = strchr(entry.message, ')') + 1;
    EXPECT_STREQ(FileIO_ErrorText(entry.code), plain);
  }
  // One result is spelled out, so that this check does not rest on the strchr step above.
  EXPECT_STREQ(FileIO_ErrorText(FILEIO_NO_PERMISSION),
               "Insufficient permission to access the file");
}

TEST(FileIOResults, UnknownCodeGivesUnknownText) {
  // A large and a negative code are both tried, since a lookup bounded on one side only would pass
  // with just one of them.
  EXPECT_STREQ(FileIO_MsgError(static_cast<FileIOResult>(99)),
               "@&!*@*@(msg.fileio.unknown)Unknown error");
  EXPECT_STREQ(FileIO_ErrorText(static_cast<FileIOResult>(-3)), "Unknown error");
}

TEST(FileIOResultsDeathTest, LastCodeHasNoText) {
  // EXPECT_EXIT runs the call in a child process, so the exit with status 255 does not end the
  // test program. The pattern is matched against what the child wrote to stderr.
  EXPECT_EXIT(FileIO_MsgError(FILEIO_ERROR_LAST), ::testing::ExitedWithCode(255),
              "NOT_IMPLEMENTED lib/file/fileIO:");
}

TEST(FileIOResults, ErrnoMapping) {
  // An errno without a result of its own falls back to FILEIO_ERROR. That holds for EPERM too,
  // which is not treated like EACCES, and for 0, so the mapping must not be called to turn "no
  // error" into success.
  const struct {
    int error;
    FileIOResult result;
  } kCases[] = {
      {EEXIST, FILEIO_OPEN_ERROR_EXIST},
      {ENOENT, FILEIO_FILE_NOT_FOUND},
      {EACCES, FILEIO_NO_PERMISSION},
      {ENAMETOOLONG, FILEIO_FILE_NAME_TOO_LONG},
      {EFBIG, FILEIO_WRITE_ERROR_FBIG},
      {ENOSPC, FILEIO_WRITE_ERROR_NOSPC},
      {EDQUOT, FILEIO_WRITE_ERROR_DQUOT},
      {EIO, FILEIO_ERROR},
      {EPERM, FILEIO_ERROR},
      {0, FILEIO_ERROR},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(FileIOErrno2Result(c.error), c.result) << "errno " << c.error;
  }
}

// Gives a test an empty scratch directory and one initialised descriptor. TearDown also runs after
// a fatal assertion, and the close there then releases the file and any lock it holds.
class FileIOOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { FileIO_Init(&file_); }
  void TearDown() override {
    // A test that closed the file itself leaves an invalid descriptor, which must not be closed a
    // second time.
    if (FileIO_IsValid(&file_)) {
      FileIO_Close(&file_);
    }
  }
  ScratchDir dir_;
  FileIODescriptor file_;
};

struct OpenActionCase {
  FileIOOpenAction action;
  // Whether the file is made beforehand, with the content "old".
  bool exists;
  FileIOResult result;
  int error;          // errno after a failure
  const char *after;  // content afterwards, NULL: file absent
};

// Two rows per action, with the file present and absent. Where it was present, "old" afterwards
// shows that the content survived and "" that the open emptied it.
const OpenActionCase kOpenActions[] = {
    {FILEIO_OPEN, true, FILEIO_SUCCESS, 0, "old"},
    {FILEIO_OPEN, false, FILEIO_FILE_NOT_FOUND, ENOENT, nullptr},
    {FILEIO_OPEN_EMPTY, true, FILEIO_SUCCESS, 0, ""},
    {FILEIO_OPEN_EMPTY, false, FILEIO_FILE_NOT_FOUND, ENOENT, nullptr},
    {FILEIO_OPEN_CREATE, true, FILEIO_SUCCESS, 0, "old"},
    {FILEIO_OPEN_CREATE, false, FILEIO_SUCCESS, 0, ""},
    {FILEIO_OPEN_CREATE_SAFE, true, FILEIO_OPEN_ERROR_EXIST, EEXIST, "old"},
    {FILEIO_OPEN_CREATE_SAFE, false, FILEIO_SUCCESS, 0, ""},
    {FILEIO_OPEN_CREATE_EMPTY, true, FILEIO_SUCCESS, 0, ""},
    {FILEIO_OPEN_CREATE_EMPTY, false, FILEIO_SUCCESS, 0, ""},
};

TEST_F(FileIOOpenTest, OpenActions) {
  int index = 0;
  for (const OpenActionCase &c : kOpenActions) {
    SCOPED_TRACE("case " + std::to_string(index));
    // A name per row (f0, f1 and so on) keeps a file made by one row from counting as existing in
    // the next.
    std::string name = "f";
    name += std::to_string(index++);
    std::string path = dir_ / name;
    if (c.exists) {
      WriteFile(path, "old");
    }
    // Cleared so that a value left by an earlier call cannot satisfy the errno check below.
    errno = 0;
    FileIOResult result = FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_RW, c.action);
    EXPECT_EQ(result, c.result);
    // Branches on the actual result and not on the expected one, so that a file opened against
    // expectation is still closed before the descriptor is used again.
    if (result == FILEIO_SUCCESS) {
      EXPECT_TRUE(FileIO_IsValid(&file_));
      EXPECT_STREQ(FileIO_GetFileName(&file_), path.c_str());
      EXPECT_FALSE(FileIO_Close(&file_));
    } else {
      EXPECT_EQ(errno, c.error);
      // A failed open leaves the descriptor closed, without a name.
      EXPECT_FALSE(FileIO_IsValid(&file_));
      EXPECT_EQ(FileIO_GetFileName(&file_), nullptr);
    }
    EXPECT_FALSE(FileIO_IsValid(&file_));
    if (c.after == nullptr) {
      EXPECT_FALSE(PathExists(path));
    } else {
      EXPECT_EQ(ReadFile(path), c.after);
    }
  }
}

TEST_F(FileIOOpenTest, CreatedFilesGetTheMode) {
  std::string path = dir_ / "f";
  // A new file gets the requested mode less the umask bits: 0640 under a mask of 077 would come
  // out as 0600. With the mask at 0 the files show exactly what was asked for.
  mode_t oldMask = umask(0);
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  FileIO_Close(&file_);
  std::string other = dir_ / "g";
  ASSERT_EQ(
      FileIO_Create(&file_, other.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE, 0640),
      FILEIO_SUCCESS);
  FileIO_Close(&file_);
  // The mask belongs to the whole process, so it is put back as soon as both files exist.
  umask(oldMask);
  struct stat statBuffer;
  ASSERT_EQ(stat(path.c_str(), &statBuffer), 0);
  // FileIO_Open takes no mode and is expected to create with 0600, while FileIO_Create uses the
  // mode it is given.
  EXPECT_EQ(statBuffer.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(other.c_str(), &statBuffer), 0);
  EXPECT_EQ(statBuffer.st_mode & 0777, 0640u);
}

// Reads the open flags back from the kernel with F_GETFL, so the test sees what really reached
// open(2) and not just what the descriptor remembers.
TEST_F(FileIOOpenTest, AccessFlagsMapToOpenFlags) {
  std::string path = dir_ / "f";
  WriteFile(path, "x");
  const struct {
    uint32_t access;
    int accessMode;
    int extra;  // flags that must be set
  } kCases[] = {
      {FILEIO_OPEN_ACCESS_READ, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE, O_WRONLY, 0},
      {FILEIO_OPEN_ACCESS_RW, O_RDWR, 0},
      {0, O_RDONLY, 0},
      {FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_APPEND, O_WRONLY, O_APPEND},
      {FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, O_RDONLY, O_NONBLOCK},
      // Only remembered: the descriptor's ioctls run as root.
      {FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_PRIVILEGED_IOCTL, O_RDWR, 0},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.access);
    ASSERT_EQ(FileIO_Open(&file_, path.c_str(), c.access, FILEIO_OPEN), FILEIO_SUCCESS);
    int flags = fcntl(file_.fd, F_GETFL);
    // The access mode is a small number and not a set of bits: O_RDONLY is 0 and could not be
    // tested with a plain "and". It has to be masked out and compared as a whole.
    EXPECT_EQ(flags & O_ACCMODE, c.accessMode);
    // Checks that the wanted bits are there and lets others be set, since the kernel may report
    // flags nobody asked for. With extra at 0 this passes trivially.
    EXPECT_EQ(flags & c.extra, c.extra);
    // The descriptor keeps the caller's access bits as given, including the privileged-ioctl bit,
    // which has no counterpart among the open(2) flags.
    EXPECT_EQ(FileIO_GetFlags(&file_), c.access);
    FileIO_Close(&file_);
  }
}

TEST_F(FileIOOpenTest, ExclusiveNeedsBothBits) {
  std::string path = dir_ / "f";
  WriteFile(path, "x");
  // O_EXCL without O_CREAT changes nothing for a regular file; with create it refuses.
  const uint32_t write = FILEIO_OPEN_ACCESS_WRITE;
  // The file already exists, so O_CREAT with O_EXCL would fail with EEXIST. Success with either
  // bit alone therefore shows that one bit does not turn into O_EXCL. The last call, with both
  // bits, gets the refusal.
  EXPECT_EQ(
      FileIO_Open(&file_, path.c_str(), write | FILEIO_OPEN_EXCLUSIVE_READ, FILEIO_OPEN_CREATE),
      FILEIO_SUCCESS);
  FileIO_Close(&file_);
  EXPECT_EQ(
      FileIO_Open(&file_, path.c_str(), write | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN_CREATE),
      FILEIO_SUCCESS);
  FileIO_Close(&file_);
  EXPECT_EQ(FileIO_Open(&file_, path.c_str(),
                        write | FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE,
                        FILEIO_OPEN_CREATE),
            FILEIO_OPEN_ERROR_EXIST);
}

TEST_F(FileIOOpenTest, NoFollowRefusesALink) {
  std::string target = dir_ / "target";
  std::string link = dir_ / "link";
  WriteFile(target, "x");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileIO_Open(&file_, link.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_NOFOLLOW,
                        FILEIO_OPEN),
            FILEIO_ERROR);
  // ELOOP is what open(2) reports when O_NOFOLLOW meets a link as the last part of the path. It
  // has no result code of its own, so the caller sees FILEIO_ERROR and has to look at errno for
  // the cause.
  EXPECT_EQ(errno, ELOOP);
  // The same link opens without the flag, so the refusal above came from the flag and not from a
  // broken link.
  EXPECT_EQ(FileIO_Open(&file_, link.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
}

TEST_F(FileIOOpenTest, DeleteOnOpenKeepsTheDescriptorUsable) {
  std::string path = dir_ / "f";
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_DELETE_ASAP,
                        FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  // The name is already gone when the open returns. The file itself lives on until its last
  // descriptor is closed, which is why the write and read below still work.
  EXPECT_FALSE(PathExists(path));
  EXPECT_EQ(FileIO_Pwrite(&file_, "hello", 5, 0), FILEIO_SUCCESS);
  char buffer[5];
  EXPECT_EQ(FileIO_Pread(&file_, buffer, 5, 0), FILEIO_SUCCESS);
  // The buffer has no room for a terminating zero, so the length is passed along.
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(FileIOOpenTest, NullPathFailsWithEfault) {
  errno = 0;
  EXPECT_EQ(FileIO_Open(&file_, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_ERROR);
  EXPECT_EQ(errno, EFAULT);
}

// Takes a lock through one descriptor and tries a second from the same process, so a lock that
// excluded other processes only would not pass.
TEST_F(FileIOOpenTest, AdvisoryLockIsTakenBeforeTheOpen) {
  std::string path = dir_ / "f";
  WriteFile(path, "x");
  ASSERT_EQ(
      FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  EXPECT_NE(file_.lock, nullptr);
  // FILEIO_OPEN_LOCKED is a request. Once open, the flags name the kind of lock instead, so a
  // caller comparing them with what it passed in will find a difference.
  EXPECT_EQ(FileIO_GetFlags(&file_) & FILEIO_OPEN_LOCK_ADVISORY, FILEIO_OPEN_LOCK_ADVISORY);
  EXPECT_EQ(FileIO_GetFlags(&file_) & FILEIO_OPEN_LOCKED, 0u);

  FileIODescriptor second;
  FileIO_Init(&second);
  EXPECT_EQ(
      FileIO_Open(&second, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED, FILEIO_OPEN),
      FILEIO_LOCK_FAILED);
  EXPECT_FALSE(FileIO_IsValid(&second));
  // A refused lock resets the name as well, so the second descriptor can be used again for the
  // open further down.
  EXPECT_EQ(second.name, nullptr);

  // The close releases the lock.
  EXPECT_FALSE(FileIO_Close(&file_));
  EXPECT_EQ(
      FileIO_Open(&second, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED, FILEIO_OPEN),
      FILEIO_SUCCESS);
  FileIO_Close(&second);
}

/* Opened at a held directory whose name has since become a link elsewhere, a file is locked,
 * created and removed in that directory only: the lock directory too, and a link in the file's
 * place is not followed. */
TEST_F(FileIOOpenTest, AnOpenAtAHeldDirectoryActsThereOnly) {
  // "held" is the path first used, "moved" is where the directory lies after the rename, and
  // "other" is where the old path leads from then on.
  std::string held = dir_ / "held";
  std::string moved = dir_ / "moved";
  std::string other = dir_ / "other";
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // An O_PATH descriptor refers to the directory itself and not to its name, so it stays good
  // across the rename below.
  int dirFd = open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
  // From here on the path "held/f" resolves into "other". Any step that went by the path instead
  // of dirFd would leave a trace there.
  ASSERT_EQ(symlink(other.c_str(), held.c_str()), 0);
  std::string path = held + "/f";
  ASSERT_EQ(FileIO_CreateAt(&file_, dirFd, "f", path.c_str(),
                            FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_LOCKED, FILEIO_OPEN_CREATE, 0600),
            FILEIO_SUCCESS);
  EXPECT_NE(file_.lock, nullptr);
  // The path argument is kept as the descriptor's name, although by now it leads elsewhere. The
  // file itself was reached through dirFd and "f".
  EXPECT_STREQ(file_.name, path.c_str());
  struct stat info;
  EXPECT_EQ(stat((moved + "/f").c_str(), &info), 0);
  // The lock lies beside the file, under its name with ".lck" added.
  EXPECT_EQ(stat((moved + "/f.lck").c_str(), &info), 0);
  // A default-made directory_iterator is the end, so the distance counts the entries, without "."
  // and "..". Zero means that neither the file nor its lock strayed into "other".
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other),
                          std::filesystem::directory_iterator()),
            0);
  // Another open of the same name at the same directory meets the lock.
  FileIODescriptor second;
  FileIO_Init(&second);
  EXPECT_EQ(FileIO_CreateAt(&second, dirFd, "f", path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED, FILEIO_OPEN, 0600),
            FILEIO_LOCK_FAILED);
  // The close releases the lock where it was taken.
  EXPECT_FALSE(FileIO_Close(&file_));
  EXPECT_NE(stat((moved + "/f.lck").c_str(), &info), 0);
  // Removed once open, in that directory.
  ASSERT_EQ(FileIO_CreateAt(&second, dirFd, "f", path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED | FILEIO_OPEN_DELETE_ASAP,
                            FILEIO_OPEN, 0600),
            FILEIO_SUCCESS);
  // The name is gone while the second descriptor is still open, so the removal belongs to the open
  // and not to the close.
  EXPECT_NE(stat((moved + "/f").c_str(), &info), 0);
  FileIO_Close(&second);
  // A link in the file's place is not followed: nothing is created where it leads.
  ASSERT_EQ(symlink((other + "/x").c_str(), (moved + "/g").c_str()), 0);
  // The link points at a name that does not exist, the case in which a create that followed it
  // would make a new file in "other".
  EXPECT_NE(FileIO_CreateAt(&second, dirFd, "g", (held + "/g").c_str(), FILEIO_OPEN_ACCESS_RW,
                            FILEIO_OPEN_CREATE, 0600),
            FILEIO_SUCCESS);
  EXPECT_NE(stat((other + "/x").c_str(), &info), 0);
  // A name with a directory part, or opening as root, is refused.
  EXPECT_EQ(FileIO_CreateAt(&second, dirFd, "a/b", path.c_str(), FILEIO_OPEN_ACCESS_READ,
                            FILEIO_OPEN, 0600),
            FILEIO_ERROR);
  EXPECT_EQ(FileIO_CreateAt(&second, dirFd, "f", path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED, FILEIO_OPEN, 0600),
            FILEIO_ERROR);
  close(dirFd);
}

/* A directory held for work by name is an O_PATH descriptor, which fsync refuses: the flush that
 * makes a rename in it durable must still reach the directory. */
TEST_F(FileIOOpenTest, AHeldDirectoryIsFlushedThroughItsPathDescriptor) {
  int dirFd = open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // Checks the premise: if a plain fsync worked on this descriptor, the success below would prove
  // nothing.
  EXPECT_NE(fsync(dirFd), 0);
  EXPECT_EQ(FileIO_SyncDirectoryAt(dirFd), 0);
  close(dirFd);
  // The function returns the error number itself and 0 on success, not -1 with errno set.
  EXPECT_EQ(FileIO_SyncDirectoryAt(-1), EBADF);
}

/* A file opened at a held directory is rewritten there for its whole life: the temporary file of
 * an atomic update is made, renamed and removed in that directory, and a close that removes the
 * file removes it there, though the directory's path now leads elsewhere, where files of the same
 * names and a link wait. */
TEST_F(FileIOOpenTest, AFileOpenedAtAHeldDirectoryIsRewrittenAndRemovedThereOnly) {
  std::string held = dir_ / "held";
  std::string moved = dir_ / "moved";
  std::string other = dir_ / "other";
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  WriteFile(held + "/f", "old content\n");
  WriteFile(held + "/g", "to go\n");
  int dirFd = open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string path = held + "/f";
  ASSERT_EQ(
      FileIO_CreateAt(&file_, dirFd, "f", path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN, 0600),
      FILEIO_SUCCESS);
  // A second file, opened before the path is turned elsewhere, to test the close that removes its
  // file.
  FileIODescriptor gone;
  FileIO_Init(&gone);
  ASSERT_EQ(FileIO_CreateAt(&gone, dirFd, "g", (held + "/g").c_str(), FILEIO_OPEN_ACCESS_RW,
                            FILEIO_OPEN, 0600),
            FILEIO_SUCCESS);
  close(dirFd);  // the open files hold their directory themselves
  ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), held.c_str()), 0);
  // There is a decoy for the target, the temporary file and the file to be removed. A write,
  // rename or unlink that went by path would change or remove one of them, which the checks at the
  // end would notice.
  WriteFile(other + "/f", "elsewhere\n");
  WriteFile(other + "/f~", "elsewhere too\n");
  WriteFile(other + "/g", "elsewhere three\n");

  FileIODescriptor temp;
  FileIO_Init(&temp);
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Write(&temp, "new content\n", 12, nullptr), FILEIO_SUCCESS);
  // The two calls report in opposite ways: the update returns true on success, the close with
  // removal returns false.
  EXPECT_TRUE(FileIO_AtomicUpdate(&temp, &file_));
  EXPECT_FALSE(FileIO_CloseAndUnlink(&gone));

  EXPECT_EQ(ReadFile(moved + "/f"), "new content\n");
  EXPECT_FALSE(PathExists(moved + "/f~"));
  EXPECT_FALSE(PathExists(moved + "/g"));
  EXPECT_EQ(ReadFile(other + "/f"), "elsewhere\n");
  EXPECT_EQ(ReadFile(other + "/f~"), "elsewhere too\n");
  EXPECT_EQ(ReadFile(other + "/g"), "elsewhere three\n");
  // The three entries are the decoys. A temporary or lock file made on the wrong side would raise
  // the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other),
                          std::filesystem::directory_iterator()),
            3);
}

TEST_F(FileIOOpenTest, MandatoryLockIsRefusedButOpenTakesNone) {
  std::string path = dir_ / "f";
  WriteFile(path, "x");
  EXPECT_EQ(FileIO_Lock(&file_, FILEIO_OPEN_LOCK_MANDATORY), FILEIO_LOCK_FAILED);
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY,
                        FILEIO_OPEN),
            FILEIO_SUCCESS);
  // The direct lock call fails, yet an open with the same flag succeeds without a lock. Success of
  // such an open therefore does not mean that anyone else is kept out.
  EXPECT_EQ(file_.lock, nullptr);
  EXPECT_EQ(FileIO_GetFlags(&file_), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY_NORM);
}

TEST_F(FileIOOpenTest, CloseFailureStillResetsTheDescriptor) {
  FileIO_SetFileName(&file_, "/nowhere");
  file_.fd = 1000000;  // not open
  // True means failure here. The descriptor is reset all the same, since a number kept after a
  // failed close could later belong to another file and be closed by mistake.
  EXPECT_TRUE(FileIO_Close(&file_));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(file_.fd, -1);
  EXPECT_EQ(file_.name, nullptr);
}

TEST_F(FileIOOpenTest, CloseAndUnlink) {
  std::string path = dir_ / "f";
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  EXPECT_FALSE(FileIO_CloseAndUnlink(&file_));
  EXPECT_FALSE(PathExists(path));
}

TEST_F(FileIOOpenTest, SizesSeekTruncateAndPreallocate) {
  std::string path = dir_ / "f";
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  // Grows the empty file to 10000 bytes. The size then exceeds what was written, which is why
  // logical and allocated size are checked apart below.
  EXPECT_TRUE(FileIO_Truncate(&file_, 10000));
  EXPECT_EQ(FileIO_GetSize(&file_), 10000);
  EXPECT_EQ(FileIO_GetSizeByPath(path.c_str()), 10000);
  // From the end, 10000 - 100 = 9900; the relative step then adds 50 and gives 9950.
  EXPECT_EQ(FileIO_Seek(&file_, -100, FILEIO_SEEK_END), 9900);
  EXPECT_EQ(FileIO_Seek(&file_, 50, FILEIO_SEEK_CURRENT), 9950);
  EXPECT_TRUE(FileIO_SupportsFileSize(&file_, 1ull << 40));
  // A seek by 0 reports the position without moving it. Asking about a size of 1 TiB must leave
  // the position at 9950.
  EXPECT_EQ(FileIO_Seek(&file_, 0, FILEIO_SEEK_CURRENT), 9950);

  uint64_t logical = 0, allocated = 0;
  ASSERT_EQ(FileIO_GetAllocSize(&file_, &logical, &allocated), FILEIO_SUCCESS);
  EXPECT_EQ(logical, 10000u);
  // Asks for 1 MiB more than is allocated now. The logical size must stay at 10000, and the file
  // system may round the allocation up, so the check below is "at least".
  EXPECT_TRUE(FileIO_Preallocate(&file_, allocated + 1024 * 1024));
  uint64_t newAllocated = 0;
  ASSERT_EQ(FileIO_GetAllocSize(&file_, &logical, &newAllocated), FILEIO_SUCCESS);
  EXPECT_GE(newAllocated, allocated + 1024 * 1024);
  EXPECT_EQ(logical, 10000u);
  errno = 0;
  // A request below the present allocation is refused with EINVAL, while one equal to it is
  // accepted.
  EXPECT_FALSE(FileIO_Preallocate(&file_, newAllocated - 1));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(FileIO_Preallocate(&file_, newAllocated));

  EXPECT_EQ(FileIO_GetAllocSizeByPath((dir_ / "missing").c_str(), nullptr, nullptr),
            FILEIO_FILE_NOT_FOUND);
  EXPECT_EQ(FileIO_GetSizeByPath((dir_ / "missing").c_str()), -1);
  size_t sectorSize = 0;
  EXPECT_TRUE(FileIO_GetSectorSize(path.c_str(), &sectorSize));
  EXPECT_EQ(sectorSize, 512u);
  // Sync returns 0 on success, unlike the truncate and preallocate calls above, which return true.
  EXPECT_EQ(FileIO_Sync(&file_), 0);
  EXPECT_GT(FileIO_GetModificationTime(&file_), 0);
}

TEST(FileIOFromFd, AccessFromOpenFlags) {
  // On Linux O_SYNC contains the O_DSYNC bit. The last row catches a test for "any bit of O_SYNC",
  // which would take O_DSYNC for a full sync.
  const struct {
    int openFlags;
    uint32_t access;
  } kCases[] = {
      {O_RDONLY, FILEIO_OPEN_ACCESS_READ},
      {O_WRONLY, FILEIO_OPEN_ACCESS_WRITE},
      {O_RDWR, FILEIO_OPEN_ACCESS_RW},
      {O_RDWR | O_SYNC, FILEIO_OPEN_ACCESS_RW | FILEIO_OPEN_SYNC},
      {O_WRONLY | O_APPEND, FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_APPEND},
      {O_RDONLY | O_DSYNC, FILEIO_OPEN_ACCESS_READ},
  };
  for (const auto &c : kCases) {
    // The number is only wrapped, not used, so it need not belong to an open file. Without a name
    // or a lock there is nothing to release, and the test does not close it.
    FileIODescriptor file = FileIO_FromFd(7, c.openFlags);
    EXPECT_EQ(file.fd, 7);
    EXPECT_EQ(file.flags, c.access) << c.openFlags;
    EXPECT_EQ(file.name, nullptr);
    EXPECT_EQ(file.lock, nullptr);
  }
}

TEST(FileIOAccess, TestsAndNullPath) {
  EXPECT_EQ(FileIO_Access("/", FILEIO_ACCESS_EXISTS), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_Access("/", FILEIO_ACCESS_READ | FILEIO_ACCESS_EXEC), FILEIO_SUCCESS);
  // A path that does not exist gives the general error here, not FILEIO_FILE_NOT_FOUND as an open
  // would.
  EXPECT_EQ(FileIO_Access("/no/such/path", FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
  errno = 0;
  EXPECT_EQ(FileIO_Access(nullptr, FILEIO_ACCESS_EXISTS), FILEIO_ERROR);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  // This function returns a bare descriptor or -1 with errno set, not a FileIOResult, so the
  // caller closes it with close(2).
  EXPECT_EQ(FileIO_PrivilegedPosixOpen(nullptr, O_RDONLY), -1);
  EXPECT_EQ(errno, EFAULT);
  int fd = FileIO_PrivilegedPosixOpen("/", O_RDONLY);
  EXPECT_GE(fd, 0);
  close(fd);
}

/* In a child that dropped to another user but may regain root (saved uid 0), as the set-uid
 * program does: the privileged open reaches a file only root may read, and the user comes back. */
int PrivilegedOpenAsUser(const std::string &secret) {
  // Real and effective ids become 65534 while the saved id stays 0, which is what lets the process
  // take root back later. The return values 10 to 15 become the child's exit status and name the
  // failed step.
  if (setresuid(65534, 65534, 0) != 0) {
    return 10;
  }
  FileIODescriptor file;
  FileIO_Init(&file);
  // The ordinary open has to fail first. Otherwise the success of the privileged one would not
  // show that it ran as root.
  if (FileIO_Open(&file, secret.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) !=
          FILEIO_NO_PERMISSION ||
      errno != EACCES) {
    return 11;
  }
  if (FileIO_Open(&file, secret.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED,
                  FILEIO_OPEN) != FILEIO_SUCCESS) {
    return 12;
  }
  FileIO_Close(&file);
  if (geteuid() != 65534) {
    return 13;
  }
  int fd = FileIO_PrivilegedPosixOpen(secret.c_str(), O_RDONLY);
  if (fd < 0 || geteuid() != 65534) {
    return 14;
  }
  close(fd);
  errno = 0;
  // Returning to the user after a failed open makes further system calls, and the ENOENT of the
  // open must survive them.
  if (FileIO_PrivilegedPosixOpen((secret + ".missing").c_str(), O_RDONLY) != -1 ||
      errno != ENOENT || geteuid() != 65534) {
    return 15;
  }
  return 0;
}

TEST_F(FileIOOpenTest, PrivilegedOpenRunsAsRootAndReturns) {
  // Only a process that starts as root can give up its real and effective ids and keep 0 as the
  // saved one.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to play a set-uid program";
  }
  std::string secret = dir_ / "secret";
  WriteFile(secret, "s");
  chmod(secret.c_str(), 0600);
  // Others may pass through the directory but not read the file, so the refusal in the child comes
  // from the file's own mode.
  chmod(dir_.path().c_str(), 0711);
  // The child's change of user does not touch the test program. _exit ends the child without
  // running exit handlers.
  EXPECT_EXIT(_exit(PrivilegedOpenAsUser(secret)), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileIOOpenTest, StreamOnADuplicate) {
  std::string path = dir_ / "f";
  WriteFile(path, "line one\n");
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  FILE *stream = FileIO_OpenStream(&file_);
  ASSERT_NE(stream, nullptr);
  char line[32];
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "line one\n");
  fclose(stream);
  // Closing the stream must leave the descriptor open, because the stream works on a duplicate.
  // The descriptor also keeps its close-on-exec flag.
  EXPECT_TRUE(FileIO_IsValid(&file_));
  EXPECT_EQ(fcntl(file_.fd, F_GETFD), FD_CLOEXEC);
}

/* The atomic replace of an open file. */
class FileIOAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "dictionary";
    WriteFile(path_, "old content\n");
    // A mode other than the 0600 that an open creates with, so a temporary file that did not take
    // over the target's mode would show.
    chmod(path_.c_str(), 0640);
    // Both are initialised before the assertion below can fail. TearDown runs in that case too and
    // asks whether they are valid.
    FileIO_Init(&file_);
    FileIO_Init(&temp_);
    ASSERT_EQ(FileIO_Open(&file_, path_.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN),
              FILEIO_SUCCESS);
  }
  void TearDown() override {
    if (FileIO_IsValid(&temp_)) {
      FileIO_Close(&temp_);
    }
    if (FileIO_IsValid(&file_)) {
      FileIO_Close(&file_);
    }
  }
  // Reads through the open descriptor and not the path, which shows which file the descriptor
  // refers to after an update. The contents used here are shorter than the 64-byte buffer, so the
  // read comes up short and the byte count, not the result, decides what is returned.
  std::string ReadThroughDescriptor() {
    std::string content(64, '\0');
    size_t got = 0;
    FileIO_Seek(&file_, 0, FILEIO_SEEK_BEGIN);
    FileIO_Read(&file_, content.data(), content.size(), &got);
    content.resize(got);
    return content;
  }
  ScratchDir dir_;
  std::string path_;
  FileIODescriptor file_;
  FileIODescriptor temp_;
};

TEST_F(FileIOAtomicTest, TempPathIsTheFullPathWithATilde) {
  char *tempPath = FileIO_AtomicTempPath(path_.c_str());
  ASSERT_NE(tempPath, nullptr);
  // The scratch directory may itself be reached through a link, so the expected path is resolved
  // before the '~' is added. Both strings are heap memory that the caller frees.
  char *real = realpath(path_.c_str(), nullptr);
  EXPECT_EQ(std::string(tempPath), std::string(real) + "~");
  free(real);
  free(tempPath);
}

TEST_F(FileIOAtomicTest, UpdateReplacesContentAndKeepsMode) {
  // A temporary file left by an earlier run must not block the update. The size of 0 below shows
  // that its content is dropped.
  WriteFile(path_ + "~", "left over");
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
  struct stat statBuffer;
  ASSERT_EQ(fstat(temp_.fd, &statBuffer), 0);
  EXPECT_EQ(statBuffer.st_mode & 07777, 0640u);
  EXPECT_EQ(statBuffer.st_size, 0);
  ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);

  EXPECT_TRUE(FileIO_AtomicUpdate(&temp_, &file_));
  // Nothing in this test clears errno first, so the update is expected to leave 0 there on
  // success.
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(FileIO_IsValid(&temp_));
  EXPECT_FALSE(PathExists(path_ + "~"));
  EXPECT_EQ(ReadFile(path_), "new content\n");
  // The descriptor must follow the replacement. One still bound to the replaced file would go on
  // reading "old content".
  EXPECT_EQ(ReadThroughDescriptor(), "new content\n");
  EXPECT_STREQ(FileIO_GetFileName(&file_), path_.c_str());
  ASSERT_EQ(stat(path_.c_str(), &statBuffer), 0);
  EXPECT_EQ(statBuffer.st_mode & 07777, 0640u);
}

/* A file with a set-ID bit rewritten by an update: the new file keeps the access bits only, from
 * its first moment on (whoever runs the update makes it). */
TEST_F(FileIOAtomicTest, AnUpdateNeverMakesASetIdFile) {
  // Each round sets the mode anew on the file the last update produced. The expected access bits
  // are 0755, 0750 and 0640.
  for (mode_t mode : {04755u, 02750u, 06640u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
    struct stat statBuffer;
    ASSERT_EQ(fstat(temp_.fd, &statBuffer), 0);
    // Checked before any content is written, so the bits cannot be dropped at a later step
    // instead.
    EXPECT_EQ(statBuffer.st_mode & 07777, mode & 0777);
    ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);
    ASSERT_TRUE(FileIO_AtomicUpdate(&temp_, &file_));
    ASSERT_EQ(stat(path_.c_str(), &statBuffer), 0);
    EXPECT_EQ(statBuffer.st_mode & 07777, mode & 0777);
  }
}

TEST_F(FileIOAtomicTest, FailedRenameLeavesTheTargetOpenAndIntact) {
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);
  // Put a non-empty directory where the file was: rename(2) onto it must fail.
  std::string moved = dir_ / "moved";
  // The open file moves with its new name, so file_ still reads the old content while its former
  // path is taken by a directory.
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  WriteFile(path_ + "/inside", "x");

  errno = 0;
  EXPECT_FALSE(FileIO_AtomicUpdate(&temp_, &file_));
  // Which of these errors a failed rename gives depends on the system, so all three are accepted.
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
  EXPECT_TRUE(FileIO_IsValid(&file_));
  EXPECT_EQ(ReadThroughDescriptor(), "old content\n");
  EXPECT_EQ(ReadFile(moved), "old content\n");
  // A failed update also removes and closes the temporary file, so the caller has nothing to clean
  // up.
  EXPECT_FALSE(PathExists(path_ + "~"));
  EXPECT_FALSE(FileIO_IsValid(&temp_));
}

TEST_F(FileIOAtomicTest, VanishedTempFileFailsWithoutTouchingTheTarget) {
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);
  // The temporary file stays open, but the rename needs its name and fails with ENOENT.
  ASSERT_EQ(unlink((path_ + "~").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(FileIO_AtomicUpdate(&temp_, &file_));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadFile(path_), "old content\n");
  EXPECT_EQ(ReadThroughDescriptor(), "old content\n");
}

/* Runs in another working directory and comes back. */
struct WorkingDirectory {
  // The old directory is stored in the initialiser, before the body changes it. getcwd with a null
  // buffer allocates the string, which the destructor frees.
  explicit WorkingDirectory(const std::string &path) : saved(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  // As a destructor this also runs when a failed assertion leaves the test early, so later tests
  // start in the directory they expect.
  ~WorkingDirectory() {
    EXPECT_EQ(chdir(saved), 0);
    free(saved);
  }
  char *saved;
};

TEST_F(FileIOAtomicTest, UpdateSyncsTheDirectoryTheTargetLiesIn) {
  std::string sub = dir_ / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  WriteFile(sub + "/inner", "old content\n");
  struct Case {
    const char *name;  // opened from the scratch directory
    std::string expectedDirectory;
  };
  char *real = realpath(dir_.path().c_str(), nullptr);
  const std::string scratch = real;
  free(real);
  // Relative names with no directory part, with a real one and with ".". For a bare name there is
  // no slash to cut at, and the directory to sync is the current one.
  const Case cases[] = {
      {"dictionary", scratch},
      {"sub/inner", scratch + "/sub"},
      {"./dictionary", scratch},
  };
  WorkingDirectory inScratch(dir_.path());
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FileIODescriptor file;
    FileIODescriptor temp;
    FileIO_Init(&file);
    FileIO_Init(&temp);
    ASSERT_EQ(FileIO_Open(&file, testCase.name, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN),
              FILEIO_SUCCESS);
    ASSERT_EQ(FileIO_AtomicTempFile(&file, &temp), FILEIO_SUCCESS);
    ASSERT_EQ(FileIO_Write(&temp, "new content\n", 12, nullptr), FILEIO_SUCCESS);
    // Created after the temporary file is written and anew for each case, so the list compared
    // below covers just this update.
    fsyncspy::Scope spy;
    EXPECT_TRUE(FileIO_AtomicUpdate(&temp, &file));
    EXPECT_EQ(fsyncspy::DirectoriesSynced(), std::vector<std::string>{testCase.expectedDirectory});
    EXPECT_EQ(ReadFile(testCase.name), "new content\n");
    FileIO_Close(&file);
  }
}

TEST_F(FileIOAtomicTest, ReplaceSyncsTheNewContentButNotTheDirectory) {
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);
  char *tempPath = FileIO_AtomicTempPath(path_.c_str());
  ASSERT_NE(tempPath, nullptr);
  const std::string temporary = tempPath;
  free(tempPath);
  fsyncspy::Scope spy;
  spy.FailDirectorySyncs(EIO);  // would fail the call, were the directory synced
  // Unlike FileIO_AtomicUpdate, this call leaves the directory alone. A caller that needs the
  // rename itself to survive a crash has to sync the directory afterwards.
  EXPECT_TRUE(FileIO_AtomicReplace(&temp_, &file_));
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(fsyncspy::DirectoriesSynced().empty());
  // The content reached the disk before the rename made it the file's.
  std::vector<std::string> synced = fsyncspy::FilesSynced();
  // The name found is that of the temporary file, so the sync came before the rename. Other files
  // may be in the list, hence the search.
  EXPECT_NE(std::find(synced.begin(), synced.end(), temporary), synced.end());
  EXPECT_EQ(ReadFile(path_), "new content\n");
  EXPECT_EQ(ReadThroughDescriptor(), "new content\n");
  EXPECT_FALSE(PathExists(path_ + "~"));
  EXPECT_FALSE(FileIO_IsValid(&temp_));
}

TEST_F(FileIOAtomicTest, FailedDirectorySyncIsReportedWithTheNewContentInPlace) {
  ASSERT_EQ(FileIO_AtomicTempFile(&file_, &temp_), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_Write(&temp_, "new content\n", 12, nullptr), FILEIO_SUCCESS);
  fsyncspy::Scope spy;
  spy.FailDirectorySyncs(EIO);
  errno = 0;
  // False does not always mean that the old content is still there: after a failed rename it is,
  // after a failed directory sync it is not. A caller has to allow for both.
  EXPECT_FALSE(FileIO_AtomicUpdate(&temp_, &file_));
  EXPECT_EQ(errno, EIO);
  // The rename is done: the file and its descriptor hold the new content, nothing is left over.
  EXPECT_EQ(ReadFile(path_), "new content\n");
  EXPECT_EQ(ReadThroughDescriptor(), "new content\n");
  EXPECT_FALSE(PathExists(path_ + "~"));
  EXPECT_FALSE(FileIO_IsValid(&temp_));
}

TEST_F(FileIOAtomicTest, TempFileFailsWhenTheDirectoryIsGone) {
  FileIODescriptor orphan;
  FileIO_Init(&orphan);
  std::string sub = dir_ / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  std::string path = sub + "/f";
  WriteFile(path, "x");
  // The file stays open after its name and its directory are removed, so the descriptor is valid
  // but there is no place left for a temporary file.
  ASSERT_EQ(FileIO_Open(&orphan, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN), FILEIO_SUCCESS);
  unlink(path.c_str());
  rmdir(sub.c_str());
  EXPECT_NE(FileIO_AtomicTempFile(&orphan, &temp_), FILEIO_SUCCESS);
  EXPECT_FALSE(FileIO_IsValid(&temp_));
  FileIO_Close(&orphan);
}

TEST(FileIOKernel, ExtFsOnRecentKernel) {
  // Every kernel this runs on is past 2.6.23.
  EXPECT_TRUE(File_IsExtFsOnRecentKernel(nullptr, false));
  // With the second argument false the kernel alone decides and the path may be null. With true
  // the path's file system counts too, so a null path and /proc, which is no ext file system, give
  // false.
  EXPECT_FALSE(File_IsExtFsOnRecentKernel(nullptr, true));
  EXPECT_FALSE(File_IsExtFsOnRecentKernel("/proc", true));
}

// Major, minor and patch number. It is global because the hook is a plain function pointer that
// cannot carry data.
int fakeKernel[3];

int FakeKernelVersion(unsigned index) {
  return index < 3 ? fakeKernel[index] : 0;
}

// The parts must be compared in order and not one by one: 3.0.0 is recent although 0 is less than
// 6, and 1.99.99 is not although 99 exceeds 23. The limit lies between 2.6.22 and 2.6.23.
TEST(FileIOKernel, RecentKernelIsJudgedAsAVersion) {
  const struct {
    int version[3];
    bool recent;
  } cases[] = {
      {{2, 6, 22}, false}, {{2, 6, 23}, true},  {{2, 7, 0}, true},    {{3, 0, 0}, true},
      {{6, 1, 0}, true},   {{2, 5, 99}, false}, {{1, 99, 99}, false},
  };
  FileKernelVersionFunc previous = File_SetKernelVersionFunc(FakeKernelVersion);
  for (const auto &entry : cases) {
    std::copy(std::begin(entry.version), std::end(entry.version), fakeKernel);
    EXPECT_EQ(File_IsExtFsOnRecentKernel(nullptr, false), entry.recent)
        << entry.version[0] << "." << entry.version[1] << "." << entry.version[2];
  }
  // Setting a function returns the one it replaces, so this line restores the real one and checks
  // that the fake was in use.
  EXPECT_EQ(File_SetKernelVersionFunc(previous), FakeKernelVersion);
  EXPECT_TRUE(File_IsExtFsOnRecentKernel(nullptr, false));
}

/* The ioctl stand-in: records what it was asked and under which effective user. */
struct IoctlCall {
  int fd;
  unsigned long request;
  void *argument;
  uid_t euid;
};
IoctlCall lastIoctl;
constexpr unsigned long kKnownRequest = 0x1234;

int RecordingIoctl(int fd, unsigned long request, void *argument) {
  // The effective user is noted inside the call, because a switch to root is already undone by the
  // time the caller gets control back.
  lastIoctl = {fd, request, argument, geteuid()};
  if (request == kKnownRequest) {
    // A result other than 0 shows that the return value is passed through and not turned into a
    // plain success.
    return 7;
  }
  errno = ENOTTY;
  return -1;
}

// FileIO_SetIoctlOps later hands back this very address, so the table is kept by pointer and must
// outlive its use.
constexpr FileIOIoctlOps recordingIoctlOps = {.ioctl = RecordingIoctl};

TEST_F(FileIOOpenTest, IoctlGoesThroughTheInstalledTable) {
  std::string path = dir_ / "device";
  WriteFile(path, "12345");
  ASSERT_EQ(FileIO_Open(&file_, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  int available = -1;
  ASSERT_EQ(FileIO_Ioctl(&file_, FIONREAD, &available), 0);
  // FIONREAD gives the bytes between the position and the end of a regular file, here all five,
  // which shows that the real ioctl was reached.
  EXPECT_EQ(available, 5);

  const FileIOIoctlOps *previous = FileIO_SetIoctlOps(&recordingIoctlOps);
  int argument = 0;
  EXPECT_EQ(FileIO_Ioctl(&file_, kKnownRequest, &argument), 7);
  EXPECT_EQ(lastIoctl.fd, file_.fd);
  EXPECT_EQ(lastIoctl.request, kKnownRequest);
  EXPECT_EQ(lastIoctl.argument, &argument);
  errno = 0;
  EXPECT_EQ(FileIO_Ioctl(&file_, 0x99, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(FileIO_SetIoctlOps(previous), &recordingIoctlOps);

  // Reset so that the 5 from the first call cannot satisfy the check once the real table is back.
  available = -1;
  EXPECT_EQ(FileIO_Ioctl(&file_, FIONREAD, &available), 0);
  EXPECT_EQ(available, 5);
}

/* In a child that plays a set-uid program: the ioctl of a file opened with the privileged-ioctl
 * flag runs as root, that of another file as the user, and the user comes back either way. */
int PrivilegedIoctlAsUser(const std::string &path) {
  FileIO_SetIoctlOps(&recordingIoctlOps);
  FileIODescriptor privileged;
  FileIODescriptor plain;
  FileIO_Init(&privileged);
  FileIO_Init(&plain);
  // Both opens come before the drop to the user, so they do not depend on that user's rights to
  // the file and only the ioctls are under test.
  if (FileIO_Open(&privileged, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED_IOCTL,
                  FILEIO_OPEN) != FILEIO_SUCCESS ||
      FileIO_Open(&plain, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
    return 10;
  }
  if (setresuid(65534, 65534, 0) != 0) {
    return 11;
  }
  // The recorded id shows that the call ran as root, and geteuid shows that the user is back after
  // it.
  if (FileIO_Ioctl(&privileged, kKnownRequest, nullptr) != 7 || lastIoctl.euid != 0 ||
      geteuid() != 65534) {
    return 12;
  }
  if (FileIO_Ioctl(&plain, kKnownRequest, nullptr) != 7 || lastIoctl.euid != 65534) {
    return 13;
  }
  errno = 0;
  // After a failed ioctl the switch back must still happen and must not overwrite ENOTTY.
  if (FileIO_Ioctl(&privileged, 0x99, nullptr) != -1 || errno != ENOTTY || geteuid() != 65534) {
    return 14;
  }
  return 0;
}

TEST_F(FileIOOpenTest, PrivilegedIoctlRunsAsRootAndReturns) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to play a set-uid program";
  }
  std::string path = dir_ / "device";
  WriteFile(path, "d");
  // The table installed and the ids changed in the child end with it, so nothing has to be
  // restored here.
  EXPECT_EXIT(_exit(PrivilegedIoctlAsUser(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
