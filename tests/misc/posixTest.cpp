/*
 * The Posix wrappers: conversion to the local encoding, refusal of text it cannot hold, errno,
 * the environment cache, the record-filling forms and the shell-free command runners.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "posix.h"

namespace {

// Gives a test its own directory under /tmp, made before the body and emptied and removed after
// it. It starts empty, so a test can compare the complete set of names with what it expects.
class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/posixTest.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    DIR *listing = opendir(directory_.c_str());
    if (listing != nullptr) {
      while (struct dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
          // unlink does not remove directories, so a test that makes a subdirectory has to remove
          // it itself, or the rmdir below fails.
          unlink((directory_ + "/" + entry->d_name).c_str());
        }
      }
      closedir(listing);
    }
    rmdir(directory_.c_str());
  }
  std::string Path(const char *name) const { return directory_ + "/" + name; }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    DIR *listing = opendir(directory_.c_str());
    while (struct dirent *entry = readdir(listing)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        names.insert(entry->d_name);
      }
    }
    closedir(listing);
    return names;
  }

  std::string directory_;
};

// Failing calls must report the system's own error, while successful ones must leave errno as the
// caller had it.
TEST_F(PosixTest, ErrnoIsTheSystemsOrLeftAlone) {
  std::string file = Path("file");
  int descriptor = Posix_Open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(descriptor, 0);
  close(descriptor);
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The mask can be read only by setting it: umask returns the old one, in force when the file was
  // created, and leaves 022 behind. An old mask of 077 makes the expected mode 0600.
  EXPECT_EQ(status.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(022)));

  errno = 1234;
  EXPECT_EQ(Posix_Stat(file.c_str(), &status), 0);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(Posix_Access(file.c_str(), R_OK), 0);
  EXPECT_EQ(errno, 1234);

  EXPECT_EQ(Posix_Stat(Path("missing").c_str(), &status), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Posix_Open(Path("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Posix_Rename(Path("missing").c_str(), Path("other").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The steps build on one another: a gets a symbolic and a hard link, the hard link becomes moved,
// and the directory and fifo are removed again. The closing comparison of names checks them
// together.
TEST_F(PosixTest, PathOperations) {
  std::string file = Path("a");
  int descriptor = Posix_Creat(file.c_str(), 0600);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(write(descriptor, "0123456789", 10), 10);
  close(descriptor);
  EXPECT_EQ(Posix_Truncate(file.c_str(), 4), 0);
  struct stat status;
  ASSERT_EQ(Posix_Lstat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 4);

  // The link text is relative, so ReadLink returns just "a", while RealPath resolves it against
  // the directory holding the link.
  EXPECT_EQ(Posix_Symlink("a", Path("link").c_str()), 0);
  char *target = Posix_ReadLink(Path("link").c_str());
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(target, "a");
  free(target);
  EXPECT_EQ(Posix_ReadLink(file.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);

  char *real = Posix_RealPath(Path("link").c_str());
  // The expected path comes from realpath, not from file itself, because /tmp may be a symbolic
  // link.
  char *expected = realpath(file.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_STREQ(real, expected);
  free(real);
  free(expected);

  EXPECT_EQ(Posix_Link(file.c_str(), Path("hard").c_str()), 0);
  EXPECT_EQ(Posix_Rename(Path("hard").c_str(), Path("moved").c_str()), 0);
  EXPECT_EQ(Posix_Chmod(Path("moved").c_str(), 0644), 0);
  EXPECT_EQ(Posix_Mkdir(Path("sub").c_str(), 0700), 0);
  DIR *listing = Posix_OpenDir(Path("sub").c_str());
  ASSERT_NE(listing, nullptr);
  closedir(listing);
  EXPECT_EQ(Posix_Rmdir(Path("sub").c_str()), 0);
  EXPECT_EQ(Posix_Mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Posix_Unlink(Path("fifo").c_str()), 0);
  FILE *stream = Posix_Fopen(file.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  EXPECT_EQ(Names(), (std::set<std::string>{"a", "link", "moved"}));
}

// The caller gets a unique name in a heap string, not an open file. The directory starts empty, so
// an empty listing proves that nothing was left under that name.
TEST_F(PosixTest, MkstempLeavesNoFileBehind) {
  std::string pattern = Path("tmpXXXXXX");
  char *name = Posix_Mkstemp(pattern.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(strncmp(name, pattern.c_str(), pattern.size() - 6), 0);
  EXPECT_STRNE(name, pattern.c_str());
  EXPECT_TRUE(Names().empty());
  free(name);
  EXPECT_EQ(Posix_Mkstemp(Path("no-template").c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A returned pointer has to survive one later change of the variable. After the second change only
// second is read again, since first is then two changes old.
TEST(PosixEnvironmentTest, GetenvKeepsValuesThroughOneChange) {
  const char *name = "OSTREL_POSIX_TEST_VARIABLE";
  unsetenv(name);
  EXPECT_EQ(Posix_Getenv(name), nullptr);

  ASSERT_EQ(Posix_Setenv(name, "first", 1), 0);
  const char *first = Posix_Getenv(name);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "first");
  EXPECT_EQ(Posix_Getenv(name), first);  // unchanged: the same pointer

  // Plain setenv bypasses the wrapper, so Posix_Getenv has to notice the change by itself.
  setenv(name, "second", 1);
  const char *second = Posix_Getenv(name);
  EXPECT_STREQ(second, "second");
  EXPECT_STREQ(first, "first");  // one change back is still valid

  setenv(name, "third", 1);
  EXPECT_STREQ(Posix_Getenv(name), "third");
  EXPECT_STREQ(second, "second");

  Posix_Unsetenv(name);
  EXPECT_EQ(getenv(name), nullptr);
  EXPECT_EQ(Posix_Getenv(name), nullptr);
}

TEST(PosixRecordsTest, PasswdReentrantFormChecksRoom) {
  struct passwd record;
  struct passwd *result = nullptr;
  std::vector<char> buffer(16384);
  ASSERT_EQ(Posix_Getpwuid_r(0, &record, buffer.data(), buffer.size(), &result), 0);
  ASSERT_EQ(result, &record);
  EXPECT_STREQ(record.pw_name, "root");
  EXPECT_EQ(record.pw_uid, 0u);
  // The strings were laid out one after another from the start of the buffer.
  EXPECT_EQ(record.pw_name, buffer.data());
  // The name and its terminator take 5 bytes, so the password string begins at offset 5.
  EXPECT_EQ(record.pw_passwd, buffer.data() + strlen("root") + 1);

  ASSERT_EQ(Posix_Getpwnam_r("root", &record, buffer.data(), buffer.size(), &result), 0);
  EXPECT_STREQ(result->pw_dir, "/root");

  struct passwd *shared = Posix_Getpwuid(0);
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->pw_name, "root");
  EXPECT_EQ(Posix_Getpwnam("root"), shared);  // one static record
  EXPECT_EQ(Posix_Getpwnam("no-such-user-ostrel"), nullptr);

  // The strings "root" and "/root" with their terminators need 5 + 6 = 11 bytes, more than 8. The
  // error is returned directly, not through errno, and result is cleared.
  char small[8];
  int error = Posix_Getpwuid_r(0, &record, small, sizeof small, &result);
  EXPECT_EQ(error, ERANGE);
  EXPECT_EQ(result, nullptr);
}

TEST(PosixRecordsTest, GroupReentrantFormKeepsMembers) {
  struct group record;
  struct group *result = nullptr;
  std::vector<char> buffer(16384);
  // Starting one byte in misaligns the buffer for pointers, so the member array needs padding
  // before it. The size drops by one to keep the same end.
  ASSERT_EQ(Posix_Getgrnam_r("root", &record, buffer.data() + 1, buffer.size() - 1, &result), 0);
  ASSERT_EQ(result, &record);
  EXPECT_STREQ(record.gr_name, "root");
  EXPECT_EQ(record.gr_gid, 0u);
  ASSERT_NE(record.gr_mem, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record.gr_mem) % alignof(char *), 0u);
  size_t members = 0;
  while (record.gr_mem[members] != nullptr) {
    members++;
  }
  struct group *shared = Posix_Getgrnam("root");
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->gr_name, "root");
  size_t sharedMembers = 0;
  while (shared->gr_mem[sharedMembers] != nullptr) {
    EXPECT_STREQ(shared->gr_mem[sharedMembers], record.gr_mem[sharedMembers]);
    sharedMembers++;
  }
  EXPECT_EQ(sharedMembers, members);

  char small[4];
  EXPECT_EQ(Posix_Getgrnam_r("root", &record, small, sizeof small, &result), ERANGE);
  EXPECT_EQ(result, nullptr);
}

TEST_F(PosixTest, MountEntriesConvertedIntoTheBuffer) {
  std::string table = Path("fstab");
  FILE *writer = fopen(table.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  fputs("/dev/sda1 /mnt/data ext4 rw,noatime 1 2\n", writer);
  fputs("/dev/sdb1 /mnt/other xfs ro 0 0\n", writer);
  fclose(writer);

  FILE *stream = Posix_Setmntent(table.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  struct mntent entry;
  char buffer[256];
  ASSERT_EQ(Posix_Getmntent_r(stream, &entry, buffer, sizeof buffer), &entry);
  EXPECT_STREQ(entry.mnt_fsname, "/dev/sda1");
  EXPECT_STREQ(entry.mnt_dir, "/mnt/data");
  EXPECT_STREQ(entry.mnt_type, "ext4");
  EXPECT_STREQ(entry.mnt_opts, "rw,noatime");
  EXPECT_EQ(entry.mnt_freq, 1);
  EXPECT_EQ(entry.mnt_passno, 2);
  // Both forms read from the same stream, so the shared one takes the second line and the call
  // after it finds the end.
  struct mntent *shared = Posix_Getmntent(stream);
  ASSERT_NE(shared, nullptr);
  EXPECT_STREQ(shared->mnt_dir, "/mnt/other");
  EXPECT_EQ(Posix_Getmntent(stream), nullptr);
  endmntent(stream);
}

TEST(PosixGroupListTest, ListsTheGivenGroup) {
  gid_t groups[64];
  // Carries the room in groups into the call and the number of entries out of it.
  int count = 64;
  ASSERT_GE(Posix_Getgrouplist("root", 0, groups, &count), 1);
  EXPECT_GE(count, 1);
  bool found = false;
  for (int index = 0; index < count; index++) {
    found = found || groups[index] == 0;
  }
  EXPECT_TRUE(found);
}

TEST(PosixCommandTest, PopenRunsTheProgramWithoutAShell) {
  // The command is split at runs of blanks, so the three spaces merely separate two arguments,
  // which echo joins with one.
  FILE *output = Posix_Popen("/bin/echo hello   world", "r");
  ASSERT_NE(output, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, output), nullptr);
  EXPECT_STREQ(line, "hello world\n");
  EXPECT_EQ(fclose(output), 0);

  // Shell syntax is refused, never passed to a shell nor silently taken literally.
  const char *refused[] = {
      "echo relative",          "/bin/echo a | /bin/cat",  "/bin/echo $HOME", "/bin/echo 'quoted'",
      "/bin/echo a; /bin/true", "/bin/echo a 2>/dev/null", "/bin/echo `id`",  ""};
  // Both runners must refuse each command. Clearing errno first ties EINVAL to the call just made.
  for (const char *command : refused) {
    errno = 0;
    EXPECT_EQ(Posix_Popen(command, "r"), nullptr) << command;
    EXPECT_EQ(errno, EINVAL) << command;
    errno = 0;
    EXPECT_EQ(Posix_System(command), -1) << command;
    EXPECT_EQ(errno, EINVAL) << command;
  }
  EXPECT_EQ(Posix_Popen("/bin/echo x", "rw"), nullptr);
}

// The result is a raw wait status, to be decoded before it is compared. A program that cannot be
// started shows as a normal exit with 127, while a refused command gives -1 instead.
TEST(PosixCommandTest, SystemReturnsTheWaitStatus) {
  int status = Posix_System("/bin/true");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  status = Posix_System("/bin/false");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  status = Posix_System("/no/such/program");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(PosixCommandTest, ExeclConvertsItsArguments) {
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The cast makes the terminator a real pointer, which a variadic call cannot infer. Since 7
    // does not equal 8, test exits with 1; the 99 below appears only if the exec fails.
    Posix_Execl("/usr/bin/test", "test", "7", "-eq", "8", static_cast<char *>(nullptr));
    _exit(99);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  errno = 0;
  EXPECT_EQ(Posix_Execv("/no/such/program", nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The local encoding is fixed once per process, so these run in a fresh process whose file
// names are ISO-8859-1.
class PosixLatin1Test : public PosixTest {
 protected:
  void SetUp() override {
    // This style runs the test binary anew for the child instead of carrying on in a fork, so an
    // encoding fixed by earlier tests is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PosixTest::SetUp();
  }
};

// 0 when every check passes, else the number of the first that failed.
int Latin1Checks(const std::string &directory) {
  // Set before the first Posix call of the process, since a later change could not alter an
  // encoding already fixed.
  setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
  std::string representable = directory + "/caf\xc3\xa9";     // U+00E9
  std::string unrepresentable = directory + "/\xe4\xb8\xad";  // U+4E2D
  int descriptor = Posix_Open(representable.c_str(), O_WRONLY | O_CREAT, 0600);
  if (descriptor < 0) {
    return 1;
  }
  close(descriptor);
  // On disk the name is the single Latin-1 byte.
  if (access((directory + "/caf\xe9").c_str(), F_OK) != 0) {
    return 2;
  }
  // The link text is converted on the way out and back again, so ReadLink must return the UTF-8
  // form given here.
  if (Posix_Symlink("caf\xc3\xa9", (directory + "/link").c_str()) != 0) {
    return 3;
  }
  char *target = Posix_ReadLink((directory + "/link").c_str());
  if (target == nullptr || strcmp(target, "caf\xc3\xa9") != 0) {
    return 4;
  }
  free(target);
  // A name the encoding cannot hold: EINVAL, and nothing reaches the file system.
  int other = open((directory + "/plain").c_str(), O_WRONLY | O_CREAT, 0600);
  close(other);
  errno = 0;
  if (Posix_Unlink(unrepresentable.c_str()) != -1 || errno != EINVAL) {
    return 5;
  }
  errno = 0;
  // The old name is plain ASCII, so only the new one causes the refusal, and access confirms that
  // the file was not moved.
  if (Posix_Rename((directory + "/plain").c_str(), unrepresentable.c_str()) != -1 ||
      errno != EINVAL || access((directory + "/plain").c_str(), F_OK) != 0) {
    return 6;
  }
  errno = 0;
  if (Posix_Open(unrepresentable.c_str(), O_WRONLY | O_CREAT, 0600) != -1 || errno != EINVAL) {
    return 7;
  }
  errno = 0;
  // Null alone could mean an unset variable; errno tells the refusal apart.
  if (Posix_Getenv("\xe4\xb8\xad") != nullptr || errno != EINVAL) {
    return 8;
  }
  gid_t groups[4] = {};
  int count = 4;
  // Here an unconvertible name is no error: the list holds just the group passed in, so both the
  // result and count are 1.
  if (Posix_Getgrouplist("\xe4\xb8\xad", 42, groups, &count) != 1 || count != 1 ||
      groups[0] != 42) {
    return 9;
  }
  struct passwd record;
  // Starts non-null so that clearing it can be seen.
  struct passwd *result = &record;
  char buffer[1024];
  if (Posix_Getpwnam_r("\xe4\xb8\xad", &record, buffer, sizeof buffer, &result) != EINVAL ||
      result != nullptr) {
    return 10;
  }
  // A wrongly run program would end this process with a code other than 0.
  char *const arguments[] = {const_cast<char *>("\xe4\xb8\xad"), nullptr};
  errno = 0;
  if (Posix_Execv("/bin/false", arguments) != -1 || errno != EINVAL) {
    return 11;
  }
  return 0;
}

// The child's exit code is the result of Latin1Checks, so a failure names the check, for example 6
// for the rename.
TEST_F(PosixLatin1Test, TextIsConvertedOrRefused) {
  // The child runs SetUp again but never TearDown, so it removes its own directory.
  EXPECT_EXIT(
      {
        int failed = Latin1Checks(directory_);
        TearDown();
        exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
