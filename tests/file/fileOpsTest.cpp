/*
 * Runs the file library's calls against real files in scratch directories: attributes, times,
 * sizes, file system identity, listing, deletion, trees, copies, moves and log rotation. Most
 * tests build a small tree with ScratchDir and WriteFile, make a call, then look at the disk again
 * through ReadFile, PathExists or List, so a call is judged by what it leaves behind as well as by
 * its result. Strings the library returns belong to the caller and mostly go through Take, which
 * frees them. Later steps of a test reuse the files of earlier ones, so their order matters.
 * Checks that need root, /dev/full or /dev/shm run only where these are available.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "file.h"
#include "fileTestSupport.h"

namespace {

// Takes ownership of a malloc'ed string, so a test can compare and free it in one expression. A
// null pointer becomes "<null>", which keeps it distinct from an empty string. The pointer must
// not be used afterwards.
std::string Take(char *text) {
  std::string copy = text == nullptr ? "<null>" : text;
  free(text);
  return copy;
}

// Returns the names sorted, because a directory gives its entries in no fixed order. Each name and
// the array are separate allocations. A negative count runs no loop turn, so a failed listing
// looks like an empty directory here.
std::vector<std::string> List(const std::string &path) {
  char **names = nullptr;
  int count = File_ListDirectory(path.c_str(), &names);
  std::vector<std::string> result;
  for (int i = 0; i < count; i++) {
    result.emplace_back(names[i]);
    free(names[i]);
  }
  free(names);
  std::sort(result.begin(), result.end());
  return result;
}

/* A directory neither shared nor owned by root, where a link may lead a deletion. */
std::string PrivateDir(const ScratchDir &scratch, const std::string &name) {
  std::string path = scratch / name;
  mkdir(path.c_str(), 0755);
  // Only root's directories need to be given away: for any other user mkdir has already made one
  // that root does not own.
  if (geteuid() == 0) {
    chown(path.c_str(), 65534, 65534);
  }
  return path;
}

TEST(FileTests, TypesAndAttributes) {
  ScratchDir dir;
  WriteFile(dir / "f", "12345");
  // The target of a relative link is looked up from the link's own directory, so "f" works
  // whatever the current directory is.
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  EXPECT_TRUE(File_Exists((dir / "f").c_str()));
  EXPECT_FALSE(File_Exists((dir / "none").c_str()));
  // File_IsFile follows the link to f, while File_IsSymLink looks at the link itself, so both are
  // true for the same name.
  EXPECT_TRUE(File_IsFile((dir / "l").c_str()));
  EXPECT_TRUE(File_IsSymLink((dir / "l").c_str()));
  EXPECT_FALSE(File_IsSymLink((dir / "f").c_str()));
  EXPECT_TRUE(File_IsDirectory(dir.path().c_str()));
  EXPECT_FALSE(File_IsDirectory((dir / "f").c_str()));
  EXPECT_TRUE(File_IsCharDevice("/dev/null"));
  EXPECT_FALSE(File_IsEmptyDirectory(dir.path().c_str()));
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
  EXPECT_TRUE(File_IsEmptyDirectory((dir / "empty").c_str()));

  FileAttributes attributes;
  ASSERT_EQ(File_GetAttributes((dir / "f").c_str(), &attributes), 0);
  EXPECT_EQ(attributes.fileSize, 5u);
  EXPECT_EQ(attributes.fileType, FILE_TYPE_REGULAR);
  // The error number is the return value itself, and a null result pointer is accepted when the
  // file is missing.
  EXPECT_EQ(File_GetAttributes((dir / "none").c_str(), nullptr), ENOENT);

  EXPECT_TRUE(File_SetFilePermissions((dir / "f").c_str(), 0604));
  int mode = 0;
  ASSERT_TRUE(File_GetFilePermissions((dir / "f").c_str(), &mode));
  EXPECT_EQ(mode, 0604);
  // Execute permission follows read permission. From 0604 the owner's 6 becomes 7 and the others'
  // 4 becomes 5, while the group, with no read bit, stays at 0.
  EXPECT_TRUE(File_MakeExecutable((dir / "f").c_str()));
  ASSERT_TRUE(File_GetFilePermissions((dir / "f").c_str(), &mode));
  EXPECT_EQ(mode, 0705);  // owner rwx; others may read, so they may execute

  // The link and its target count as one file. A missing file differs from an existing one, yet
  // two equal names match even when nothing exists there.
  EXPECT_TRUE(File_IsSameFile((dir / "f").c_str(), (dir / "l").c_str()));
  EXPECT_FALSE(File_IsSameFile((dir / "f").c_str(), dir.path().c_str()));
  EXPECT_FALSE(File_IsSameFile((dir / "f").c_str(), (dir / "none").c_str()));
  EXPECT_TRUE(File_IsSameFile("/no/such", "/no/such"));

  // A path that does not exist is reported as remote, so a false answer needs a path that is
  // really there.
  EXPECT_TRUE(File_IsRemote("/no/such/path"));
  EXPECT_FALSE(File_IsRemote(dir.path().c_str()));
}

TEST(FileTests, TimesRoundTrip) {
  ScratchDir dir;
  std::string path = dir / "f";
  WriteFile(path, "x");
  int64_t created, accessed, written, changed;
  ASSERT_TRUE(File_GetTimes(path.c_str(), &created, &accessed, &written, &changed));
  // A creation time of -1 means that none is given.
  EXPECT_EQ(created, -1);
  // 2020-01-01 00:00:00 UTC, in 100 ns units from 1601.
  const int64_t when = (1577836800LL * 10000000LL) + 116444736000000000LL;
  // The write time is 10000000 units of 100 ns, or one second, after the access time. Swapped
  // values would therefore show, and the modification time in Unix seconds must be 1577836800 + 1
  // = 1577836801.
  ASSERT_TRUE(File_SetTimes(path.c_str(), 0, when, when + 10000000, 0));
  ASSERT_TRUE(File_GetTimes(path.c_str(), &created, &accessed, &written, &changed));
  EXPECT_EQ(accessed, when);
  EXPECT_EQ(written, when + 10000000);
  EXPECT_EQ(File_GetModificationTime(path.c_str()), 1577836801);
  EXPECT_NE(Take(File_GetModTimeString(path.c_str())), "<null>");
  EXPECT_FALSE(File_GetTimes((dir / "none").c_str(), &created, &accessed, &written, &changed));
}

TEST(FileTests, SizesAndFileSystems) {
  ScratchDir dir;
  WriteFile(dir / "a", std::string(1000, 'a'));
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  WriteFile(dir / "d/b", std::string(234, 'b'));
  EXPECT_EQ(File_GetSize((dir / "a").c_str()), 1000);
  EXPECT_EQ(File_GetSizeByPath((dir / "a").c_str()), 1000);
  // A null path and a missing file both give -1, which keeps them apart from an empty file's 0.
  EXPECT_EQ(File_GetSize(nullptr), -1);
  EXPECT_EQ(File_GetSize((dir / "none").c_str()), -1);
  // For a directory the sizes of the files below it are added up: 1000 for a and 234 for d/b. The
  // directories' own sizes do not count.
  EXPECT_EQ(File_GetSizeEx(dir.path().c_str()), 1234);
  // Nothing exists at this path yet, so the answer has to come from the nearest directory above it
  // that does. This lets a caller ask before creating a file.
  EXPECT_GT(File_GetCapacity((dir / "not/yet/there").c_str()), 0);
  uint64_t freeSpace = File_GetFreeSpace((dir / "not/yet").c_str(), false);
  EXPECT_NE(freeSpace, static_cast<uint64_t>(-1));
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  // Other processes may write between the two readings, so free space may differ by up to 256 MiB.
  // Capacity does not move like that and is compared exactly below.
  EXPECT_NEAR(static_cast<double>(freeSpace), static_cast<double>(fs.f_bavail) * fs.f_frsize,
              256.0 * 1024 * 1024);
  EXPECT_EQ(File_GetCapacity(dir.path().c_str()),
            static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize));
  // With the flag set, a path that does not exist is an error instead of being answered from a
  // directory above. The unsigned -1 is the largest uint64_t, so it must be tested for before the
  // value is used as a size.
  EXPECT_EQ(File_GetFreeSpace((dir / "not/yet").c_str(), true), static_cast<uint64_t>(-1));

  // 2147483647 is the largest signed 32-bit offset, and for that size the answer is true even
  // where the directory is missing. The 1 << 33 cases, 8 GiB, lie beyond 32 bits and are asked for
  // an existing file and for a new one.
  EXPECT_TRUE(File_SupportsFileSize("/no/such/dir/x", 2147483647ull));
  EXPECT_TRUE(File_SupportsFileSize((dir / "a").c_str(), 1ull << 33));
  EXPECT_TRUE(File_SupportsFileSize((dir / "new").c_str(), 1ull << 33));
  EXPECT_TRUE(File_SupportsLargeFiles(dir.path().c_str()));
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"a", "d"}));  // probe file gone

  EXPECT_EQ(File_GetMountInfo(dir.path().c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(File_CanReserveSpace(dir.path().c_str()));
}

TEST(FileTests, BlockDeviceAndFileSystemId) {
  ScratchDir dir;
  char *device = FilePosixGetBlockDevice("/");
  ASSERT_NE(device, nullptr);
  free(device);
  std::string here = Take(File_GetUniqueFileSystemID(dir.path().c_str()));
  ASSERT_NE(here, "<null>");
  // A missing path gets the identifier of the file system it would be created on, so it equals
  // that of the scratch directory.
  EXPECT_EQ(Take(File_GetUniqueFileSystemID((dir / "not/yet/there.plax").c_str())), here);
  EXPECT_EQ(Take(File_GetZeltLibPath(dir.path().c_str())),
            Take(FilePosixGetBlockDevice(dir.path().c_str())));
  std::string proc = Take(File_GetUniqueFileSystemID("/proc/self"));
  // /proc is a file system of its own, so its identifier has to differ from the scratch
  // directory's.
  EXPECT_NE(proc, here);
}

TEST(FileTests, AnOpenFilesFileSystemIdIsTheOneItsPathGives) {
  ScratchDir dir;
  std::string file = dir / "f.plax";
  WriteFile(file, "x");
  struct Case {
    const char *what;
    std::string path;
  };
  const Case cases[] = {{"a file on a disk's file system", file},
                        {"a file of a pseudo file system", "/proc/self/status"},
                        {"a directory", std::string(dir.path())}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Read-only access is enough for all three cases, and it is the only access with which a
    // directory can be opened.
    int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Take(File_GetUniqueFileSystemIDOfDescriptor(fd)),
              Take(File_GetUniqueFileSystemID(c.path.c_str())));
    close(fd);
  }
  // A bad descriptor gives null, checked directly because there is no string to free.
  EXPECT_EQ(File_GetUniqueFileSystemIDOfDescriptor(-1), nullptr);
}

TEST(FileTests, ListDirectoryEscapesBadNames) {
  ScratchDir dir;
  WriteFile(dir / "plain", "");
  WriteFile(dir / "caf\xc3\xa9", "");
  WriteFile(dir / "bad\xff", "");
  // The bytes c3 a9 are valid UTF-8 and come back unchanged. The byte ff cannot occur in UTF-8, so
  // it is written as the three characters %FF.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"bad%FF", "caf\xc3\xa9", "plain"}));
  EXPECT_EQ(File_ListDirectory((dir / "none").c_str(), nullptr), -1);
  // errno is read straight after the failing call, before another library call can change it.
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileDeletionTest, LinkTargetIsDeletedOnlyFromPrivateDirectories) {
  ScratchDir dir;
  std::string mine = PrivateDir(dir, "mine");
  WriteFile(mine + "/target", "x");
  ASSERT_EQ(symlink("target", (mine + "/link").c_str()), 0);
  // Both the link and its target go, since the one directory that holds them is private.
  EXPECT_EQ(File_Unlink((mine + "/link").c_str()), 0);
  EXPECT_FALSE(PathExists(mine + "/link"));
  EXPECT_FALSE(PathExists(mine + "/target"));

  // A link in a shared directory never leads the deletion to its target.
  std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // The umask may have cut the mode given to mkdir, so chmod sets it exactly: writable by
  // everyone, with the sticky bit, as /tmp usually is.
  chmod(shared.c_str(), 01777);
  WriteFile(mine + "/precious", "keep");
  ASSERT_EQ(symlink((mine + "/precious").c_str(), (shared + "/trap").c_str()), 0);
  // Leaving the target alone is not a failure: the link goes and the call still returns 0.
  EXPECT_EQ(File_Unlink((shared + "/trap").c_str()), 0);
  EXPECT_FALSE(PathExists(shared + "/trap"));
  EXPECT_EQ(ReadFile(mine + "/precious"), "keep");

  // Nor does a link whose target lies in a directory root owns.
  if (geteuid() == 0) {
    // Only when the test runs as root does a directory it makes belong to root. The link sits in
    // the private directory, so here the target's directory alone decides.
    std::string rootOwned = dir / "rootOwned";
    ASSERT_EQ(mkdir(rootOwned.c_str(), 0755), 0);
    WriteFile(rootOwned + "/system", "keep");
    ASSERT_EQ(symlink((rootOwned + "/system").c_str(), (mine + "/toRoot").c_str()), 0);
    EXPECT_EQ(File_Unlink((mine + "/toRoot").c_str()), 0);
    EXPECT_EQ(ReadFile(rootOwned + "/system"), "keep");
  }

  // No link handling: only the link goes.
  WriteFile(mine + "/t2", "x");
  ASSERT_EQ(symlink("t2", (mine + "/l2").c_str()), 0);
  EXPECT_EQ(File_UnlinkNoFollow((mine + "/l2").c_str()), 0);
  EXPECT_TRUE(PathExists(mine + "/t2"));

  // A dangling link is removed.
  ASSERT_EQ(symlink("gone", (mine + "/dangling").c_str()), 0);
  // The missing target does not make the call fail.
  EXPECT_EQ(File_Unlink((mine + "/dangling").c_str()), 0);
  EXPECT_FALSE(PathExists(mine + "/dangling"));

  // A missing name is an error for File_Unlink and a success for File_UnlinkIfExists. FileDeletion
  // differs from both in returning the error number itself.
  EXPECT_EQ(File_Unlink((dir / "none").c_str()), -1);
  EXPECT_EQ(File_UnlinkIfExists((dir / "none").c_str()), 0);
  EXPECT_EQ(FileDeletion(nullptr, true), EFAULT);
}

/* Runs FileIsGroupsMember in a child that is user 65534 with 65534 as its only group. */
bool GroupsMemberAsNobody(const std::string &path) {
  // The switch also replaces the saved IDs, so the process could not become root again. A child
  // takes the change and the test process keeps its rights.
  pid_t child = fork();
  if (child == 0) {
    gid_t group = 65534;
    // The order matters: changing groups needs root's rights, so the user ID goes last.
    bool switched = setgroups(1, &group) == 0 && setresgid(group, group, group) == 0 &&
                    setresuid(65534, 65534, 65534) == 0;
    // _exit ends the child without running exit handlers or flushing buffers copied from the
    // parent. The codes are 0 for no, 1 for yes and 2 for a failed switch, so a failed switch is
    // not taken for a plain no.
    _exit(!switched ? 2 : FileIsGroupsMember(path.c_str()) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become user 65534";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(FileDirectories, GroupsMemberNeedsWriteAndSearchAsOwnerOrGroup) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to test as another user";
  }
  ScratchDir scratch;
  // User 65534 needs search permission here to reach the directories below.
  chmod(scratch.path().c_str(), 0755);
  // Write and search together are the bits 2 + 1, present in a 7 but not in a 5. The owner's and
  // the group's digits both count: with 0570 the owner has no write bit, yet the answer is true if
  // the group matches too. Rights that come only from the last digit do not count, so 0777 owned
  // by root gives false.
  struct Case {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool member;
  } cases[] = {
      {"ownerWriteSearch", 65534, 0, 0700, true},
      {"ownerReadOnlyGroupWriteSearch", 65534, 65534, 0570, true},
      {"ownerReadOnlyOtherGroup", 65534, 0, 0570, false},
      {"groupWriteSearch", 0, 65534, 0070, true},
      {"groupReadSearchOnly", 0, 65534, 0050, false},
      {"othersOnly", 0, 0, 0777, false},
  };
  for (const Case &test : cases) {
    std::string path = scratch / test.name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), test.owner, test.group), 0);
    // chmod comes last and sets the exact mode, which mkdir could only give after the umask.
    ASSERT_EQ(chmod(path.c_str(), test.mode), 0);
    EXPECT_EQ(GroupsMemberAsNobody(path), test.member) << test.name;
  }
  std::string file = scratch / "file";
  WriteFile(file, "x");
  chmod(file.c_str(), 0777);
  EXPECT_FALSE(GroupsMemberAsNobody(file));
  EXPECT_TRUE(FileIsGroupsMember(scratch.path().c_str())); /* root */
}

TEST(FileDirectories, CreateHierarchyAndDeleteTrees) {
  ScratchDir dir;
  char *first = nullptr;
  std::string deep = dir / "a/b/c";
  // first receives the topmost directory that had to be made. None of a, a/b and a/b/c existed, so
  // it is a, the one whose removal undoes the whole call.
  ASSERT_TRUE(File_CreateDirectoryHierarchy(deep.c_str(), &first));
  EXPECT_EQ(Take(first), dir / "a");
  EXPECT_TRUE(File_IsDirectory(deep.c_str()));
  // Everything exists now, so the call succeeds with nothing made, and first is set to null
  // instead of keeping its old, freed value.
  ASSERT_TRUE(File_CreateDirectoryHierarchy(deep.c_str(), &first));
  EXPECT_EQ(first, nullptr);
  EXPECT_TRUE(File_CreateDirectoryHierarchy("", nullptr));
  WriteFile(dir / "file", "");
  EXPECT_FALSE(File_CreateDirectoryHierarchy((dir / "file/sub").c_str(), nullptr));

  // An existing directory is handled in three ways: File_EnsureDirectory accepts it,
  // File_CreateDirectory returns false, and File_MakeDirectory returns EEXIST.
  EXPECT_TRUE(File_EnsureDirectory(deep.c_str()));
  EXPECT_FALSE(File_CreateDirectory(deep.c_str()));
  EXPECT_EQ(File_MakeDirectory(deep.c_str(), 0700), EEXIST);
  EXPECT_EQ(File_MakeDirectory(nullptr, 0700), EFAULT);
  EXPECT_FALSE(File_DeleteEmptyDirectory((dir / "a").c_str()));

  // The tree goes; what its links point at stays.
  std::string outside = dir / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  WriteFile(outside + "/keep", "keep");
  WriteFile(deep + "/f", "x");
  // One link to a directory and one to a file, at different depths, show that deletion removes
  // links without following them.
  ASSERT_EQ(symlink(outside.c_str(), (deep + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (dir / "a/b/filelink").c_str()), 0);
  EXPECT_TRUE(File_DeleteDirectoryTree((dir / "a").c_str()));
  EXPECT_FALSE(PathExists(dir / "a"));
  EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
  // A tree that is already missing counts as deleted.
  EXPECT_TRUE(File_DeleteDirectoryTree((dir / "missing").c_str()));

  // A link named as the tree is not walked into.
  ASSERT_EQ(symlink(outside.c_str(), (dir / "treelink").c_str()), 0);
  EXPECT_FALSE(File_DeleteDirectoryTree((dir / "treelink").c_str()));
  EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
  EXPECT_TRUE(File_DeleteEmptyDirectory((outside + "/../outside").c_str()) == false);
}

TEST(FileCopies, CopyFilesAndDescriptors) {
  ScratchDir dir;
  std::string content(100000, 'q');
  for (size_t i = 0; i < content.size(); i++) {
    // 131 is odd, so the values pass through all 256 bytes before repeating: 0, 131, 6 (262 -
    // 256), 137 and so on. A copy that stops at a zero byte or slips by a few bytes would not
    // match.
    content[i] = static_cast<char>(i * 131);
  }
  WriteFile(dir / "src", content);
  EXPECT_TRUE(File_Copy((dir / "src").c_str(), (dir / "dst").c_str(), false));
  EXPECT_EQ(ReadFile(dir / "dst"), content);
  // dst exists from the copy before, and without the overwrite flag that is a failure.
  EXPECT_FALSE(File_Copy((dir / "src").c_str(), (dir / "dst").c_str(), false));
  WriteFile(dir / "dst", "shorter");
  EXPECT_TRUE(File_Copy((dir / "src").c_str(), (dir / "dst").c_str(), true));
  EXPECT_EQ(ReadFile(dir / "dst"), content);
  EXPECT_FALSE(File_Copy((dir / "none").c_str(), (dir / "x").c_str(), true));
  EXPECT_EQ(errno, ENOENT);
  // A source that cannot be opened must not leave an empty destination behind.
  EXPECT_FALSE(PathExists(dir / "x"));

  // Empty source; and from an open descriptor's current position.
  WriteFile(dir / "empty", "");
  EXPECT_TRUE(File_Copy((dir / "empty").c_str(), (dir / "empty2").c_str(), false));
  EXPECT_EQ(ReadFile(dir / "empty2"), "");
  FileIODescriptor src;
  FileIO_Init(&src);
  ASSERT_EQ(FileIO_Open(&src, (dir / "src").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  // The copy starts where the descriptor stands: from 99990 of 100000 bytes, the last 10 are
  // written.
  FileIO_Seek(&src, 99990, FILEIO_SEEK_BEGIN);
  EXPECT_TRUE(File_CopyFromFdToName(&src, (dir / "tail").c_str(), false));
  EXPECT_EQ(ReadFile(dir / "tail"), content.substr(99990));
  FileIO_Close(&src);

  // Prompted copies: overwrite, cancel.
  EXPECT_TRUE(File_CopyFromNameToName((dir / "src").c_str(), (dir / "tail").c_str(), 1));
  EXPECT_EQ(ReadFile(dir / "tail"), content);
  WriteFile(dir / "tail", "old");
  EXPECT_FALSE(File_CopyFromNameToName((dir / "src").c_str(), (dir / "tail").c_str(), 2));
  EXPECT_EQ(ReadFile(dir / "tail"), "old");
  EXPECT_FALSE(File_CopyFromNameToName((dir / "src").c_str(), (dir / "tail").c_str(), 0));
}

TEST(FileCopies, FailedCopyToADeviceLeavesTheDevice) {
  if (!File_IsCharDevice("/dev/full")) {
    GTEST_SKIP() << "/dev/full is not available";
  }
  ScratchDir dir;
  WriteFile(dir / "src", std::string(10000, 'x'));
  // Every write to /dev/full fails with ENOSPC. Clearing up after the failure must not remove the
  // destination, since root could really delete the device node, and must leave errno as the write
  // set it.
  EXPECT_FALSE(File_Copy((dir / "src").c_str(), "/dev/full", true));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(File_IsCharDevice("/dev/full"));
}

TEST(FileCopies, CopyAndMoveTrees) {
  ScratchDir dir;
  std::string src = dir / "src";
  ASSERT_TRUE(File_CreateDirectoryHierarchy((src + "/sub/deeper").c_str(), nullptr));
  WriteFile(src + "/top", "top");
  WriteFile(src + "/sub/deeper/leaf", "leaf");
  // The relative target leads from sub to the top file beside it, so a link copied unchanged
  // points inside the new tree.
  ASSERT_EQ(symlink("../top", (src + "/sub/uplink").c_str()), 0);
  std::string dst = dir / "dst";
  ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);

  // Both ends must be directories: first the source is a file, then the destination is.
  EXPECT_FALSE(File_CopyTree((src + "/top").c_str(), dst.c_str(), false, false));
  EXPECT_FALSE(File_CopyTree(src.c_str(), (src + "/top").c_str(), false, false));
  // The contents of src land directly in dst, with no src level between.
  ASSERT_TRUE(File_CopyTree(src.c_str(), dst.c_str(), false, false));
  EXPECT_EQ(ReadFile(dst + "/top"), "top");
  EXPECT_EQ(ReadFile(dst + "/sub/deeper/leaf"), "leaf");
  ASSERT_TRUE(File_IsSymLink((dst + "/sub/uplink").c_str()));
  char target[64] = {};
  // readlink adds no terminator. The buffer starts zeroed and its last byte is held back, so the
  // text is always terminated.
  ASSERT_GT(readlink((dst + "/sub/uplink").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../top");
  // Existing files are not overwritten without the flag.
  EXPECT_FALSE(File_CopyTree(src.c_str(), dst.c_str(), false, false));

  // Following links copies the content.
  std::string followed = dir / "followed";
  ASSERT_EQ(mkdir(followed.c_str(), 0700), 0);
  // The last flag makes the copy follow links, so uplink becomes a regular file holding "top".
  ASSERT_TRUE(File_CopyTree(src.c_str(), followed.c_str(), false, true));
  EXPECT_FALSE(File_IsSymLink((followed + "/sub/uplink").c_str()));
  EXPECT_EQ(ReadFile(followed + "/sub/uplink"), "top");

  // A move within one file system is a rename.
  std::string moved = dir / "moved";
  ASSERT_TRUE(File_MoveTree(src.c_str(), moved.c_str(), false));
  EXPECT_FALSE(PathExists(src));
  EXPECT_EQ(ReadFile(moved + "/sub/deeper/leaf"), "leaf");
  EXPECT_FALSE(File_MoveTree((moved + "/top").c_str(), src.c_str(), false));
}

TEST(FileRenames, MoveAndReplace) {
  ScratchDir dir;
  WriteFile(dir / "a", "A");
  bool asRename = false;
  EXPECT_TRUE(File_Move((dir / "a").c_str(), (dir / "b").c_str(), &asRename));
  EXPECT_TRUE(asRename);
  // A successful move leaves errno at 0, so a caller can test it without clearing it first.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_FALSE(PathExists(dir / "a"));
  EXPECT_FALSE(File_Move((dir / "none").c_str(), (dir / "c").c_str(), &asRename));
  EXPECT_FALSE(asRename);

  // Across file systems (to /dev/shm when it is a different one): copy and delete.
  // A directory of its own there, since other runs may move files to /dev/shm at the same time.
  char farPattern[] = "/dev/shm/ostrel-file-test-XXXXXX";
  // mkdtemp writes the final name into farPattern, which is then used as the path. The value of
  // asRename is not checked in this branch, as it depends on whether the scratch directory shares
  // the file system.
  if (File_IsDirectory("/dev/shm") && mkdtemp(farPattern) != nullptr) {
    std::string far = std::string(farPattern) + "/moved";
    EXPECT_TRUE(File_Move((dir / "b").c_str(), far.c_str(), &asRename));
    EXPECT_EQ(ReadFile(far), "A");
    EXPECT_FALSE(PathExists(dir / "b"));
    // This directory lies outside the scratch directory, so the test removes it itself.
    unlink(far.c_str());
    rmdir(farPattern);
  }

  WriteFile(dir / "old", "old");
  chmod((dir / "old").c_str(), 0640);
  WriteFile(dir / "new", "new");
  chmod((dir / "new").c_str(), 0600);
  EXPECT_TRUE(File_Replace((dir / "old").c_str(), (dir / "new").c_str()));
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(PathExists(dir / "new"));
  struct stat statBuffer;
  ASSERT_EQ(stat((dir / "old").c_str(), &statBuffer), 0);
  // The content comes from new and the mode from old: 0640, not the 0600 that new had.
  EXPECT_EQ(statBuffer.st_mode & 0777, 0640u);
  // A set-ID bit of the old file is never given to the new one.
  chmod((dir / "old").c_str(), 06750);
  WriteFile(dir / "new", "newer");
  EXPECT_TRUE(File_Replace((dir / "old").c_str(), (dir / "new").c_str()));
  ASSERT_EQ(stat((dir / "old").c_str(), &statBuffer), 0);
  // 06750 is set-user-ID 04000 plus set-group-ID 02000 plus 0750. The mask 07777 keeps the set-ID
  // bits visible, so only 0750 may remain.
  EXPECT_EQ(statBuffer.st_mode & 07777, 0750u);
  EXPECT_FALSE(File_Replace((dir / "old").c_str(), (dir / "gone").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(File_Replace(nullptr, "x"));
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(FileRename((dir / "none").c_str(), (dir / "x").c_str()), ENOENT);
}

TEST(FileRotation, ShiftRotation) {
  ScratchDir dir;
  std::string log = dir / "app.log";
  char *newName = nullptr;
  WriteFile(log, "run1");
  FileRotateByRename(log.c_str(), 3, false, &newName);
  EXPECT_EQ(Take(newName), dir / "app-0.log");
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app-0.log"}));
  // Each turn moves every numbered file up by one and puts the log at 0. With three kept, run 5
  // ends with run5 at 0, run4 at 1 and run3 at 2, while run1 and run2 have dropped off the end.
  for (int run = 2; run <= 5; run++) {
    WriteFile(log, "run" + std::to_string(run));
    FileRotateByRename(log.c_str(), 3, false, nullptr);
  }
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app-0.log", "app-1.log", "app-2.log"}));
  EXPECT_EQ(ReadFile(dir / "app-0.log"), "run5");
  EXPECT_EQ(ReadFile(dir / "app-2.log"), "run3");
  FileRotateByRename(log.c_str(), 3, false, &newName);  // nothing to move
  EXPECT_EQ(newName, nullptr);
}

TEST(FileRotation, Renumbering) {
  ScratchDir dir;
  std::string log = dir / "app.log";
  // 3 and 10 have to be compared as numbers: as text "10" sorts before "3". The highest plus one
  // gives 11 for the current log, and app-x, having no number, is neither counted nor removed.
  WriteFile(dir / "app-3.log", "3");
  WriteFile(dir / "app-10.log", "10");
  WriteFile(dir / "app-x.log", "not numbered");
  WriteFile(log, "current");
  char *newName = nullptr;
  FileRotateByRename(log.c_str(), 2, true, &newName);
  // The new name comes back with links resolved, so the expected one is built from the real path
  // of the scratch directory.
  char *realDir = realpath(dir.path().c_str(), nullptr);
  EXPECT_EQ(Take(newName), std::string(realDir) + "/app-11.log");
  free(realDir);
  // Two numbered files were there with a keep count of 2: the lowest one goes.
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"app-10.log", "app-11.log", "app-x.log"}));
  EXPECT_EQ(ReadFile(dir / "app-11.log"), "current");
}

}  // namespace
