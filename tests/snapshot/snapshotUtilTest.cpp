/*
 * String lists, VM file naming and the permission rule of new VM files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Checks the small helpers beneath snapshot handling: string lists, file names cut or joined, and
// the modes that new files get. Strings, Take and ModeOf turn a list, an allocated string and a
// file's permission bits into values the tests can compare. Strings leaves the list to its caller,
// while Take frees the text it is given. The permission tests work on real files in a VmDirectory,
// and one of them narrows the process umask and restores it near its end.
std::vector<std::string> Strings(const SnapshotFileList *list) {
  std::vector<std::string> strings;
  for (; list != nullptr; list = list->next) {
    strings.emplace_back(list->string);
  }
  return strings;
}

// Takes ownership of text. Null becomes "(null)", because building a std::string from a null
// pointer is undefined, and tests can then expect a null result by that name.
std::string Take(char *text) {
  std::string value = text == nullptr ? "(null)" : text;
  free(text);
  return value;
}

// The mask drops the file type and the setuid, setgid and sticky bits, so 0100660 reads as 0660.
// If stat fails, the test is marked failed and the zeroed status yields 0.
int ModeOf(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return static_cast<int>(status.st_mode & 0777);
}

TEST(SnapshotFileList, PushPutsNewestFirstAndAppendKeepsOrder) {
  SnapshotFileList *list = nullptr;
  SnapshotFileListPush(&list, "a");
  SnapshotFileListPush(&list, "b");
  EXPECT_EQ(Strings(list), (std::vector<std::string>{"b", "a"}));

  SnapshotFileList *target = nullptr;
  SnapshotFileListPush(&target, "x");
  // Both lists are freed separately below, so the append must give target entries of its own
  // rather than link in those of list.
  SnapshotFileListAppendAll(list, &target);
  EXPECT_EQ(Strings(target), (std::vector<std::string>{"x", "b", "a"}));

  EXPECT_TRUE(SnapshotFileListContains(target, "a"));
  EXPECT_FALSE(SnapshotFileListContains(target, "A"));
  // A miss reports false and must leave the list as it was.
  EXPECT_FALSE(SnapshotFileListRemove(&target, "missing"));
  EXPECT_EQ(Strings(target), (std::vector<std::string>{"x", "b", "a"}));
  EXPECT_TRUE(SnapshotFileListRemove(&target, "b"));
  EXPECT_EQ(Strings(target), (std::vector<std::string>{"x", "a"}));
  // Removing the first entry changes the head pointer itself, which is why the list is passed by
  // address.
  EXPECT_TRUE(SnapshotFileListRemove(&target, "x"));
  EXPECT_EQ(Strings(target), (std::vector<std::string>{"a"}));
  Snapshot_FreeStringList(target);
  Snapshot_FreeStringList(list);
  // Null is the empty list, so freeing it must do nothing.
  Snapshot_FreeStringList(nullptr);
}

TEST(SnapshotFileList, SearchListMatchesWholeElementsExactly) {
  EXPECT_TRUE(SnapshotSearchListContains("a;bb;c", "bb"));
  EXPECT_TRUE(SnapshotSearchListContains("a;bb;c", "c"));
  // Two separators in a row enclose an empty element, which the empty string matches.
  EXPECT_TRUE(SnapshotSearchListContains("a;;c", ""));
  // "b" is part of "bb" but not an element, so a plain substring search would fail here.
  EXPECT_FALSE(SnapshotSearchListContains("a;bb;c", "b"));
  EXPECT_FALSE(SnapshotSearchListContains("a;bb;c", "BB"));
  EXPECT_FALSE(SnapshotSearchListContains(nullptr, "a"));
}

TEST(SnapshotNames, ConfigExtensionIsStrippedOnlyInItsExactCase) {
  const struct {
    const char *name;
    const char *stripped;
  } cases[] = {
      {"vm.zox", "vm"},     {"vm.cfg", "vm"},       {"vm.dorx", "vm"},    {"vm.zoxa", "vm"},
      {"vm.ZOX", "vm.ZOX"}, {"vm.plax", "vm.plax"}, {"a.b/vm", "a.b/vm"}, {"vm.zox.zox", "vm.zox"},
  };
  for (const auto &each : cases) {
    std::string name = each.name;
    // The name is cut inside its own buffer while name.size() keeps the old length, so the result
    // is compared as a C string up to its terminator.
    SnapshotStripConfigExtension(name.data());
    EXPECT_STREQ(name.c_str(), each.stripped) << each.name;
  }
}

TEST(SnapshotNames, SplitExtensionDefaultsToPlax) {
  std::string name = "dir/disk.vhd";
  EXPECT_EQ(Take(SnapshotSplitExtension(name.data())), "vhd");
  EXPECT_STREQ(name.c_str(), "dir/disk");
  // The last dot belongs to the directory, so the name counts as having no extension and stays
  // whole.
  name = "dir.d/disk";
  EXPECT_EQ(Take(SnapshotSplitExtension(name.data())), "plax");
  EXPECT_STREQ(name.c_str(), "dir.d/disk");
}

TEST(SnapshotNames, MemoryFileReplacesStateExtensions) {
  EXPECT_EQ(Take(SnapshotMemoryFileName("/v/vm-Snapshot1.tavo")), "/v/vm-Snapshot1.kelv");
  EXPECT_EQ(Take(SnapshotMemoryFileName("/v/vm.lumo")), "/v/vm.kelv");
  // The state extensions are matched in their exact case; an unknown ending is kept and the new
  // one is added after it.
  EXPECT_EQ(Take(SnapshotMemoryFileName("/v/vm.LUMO")), "/v/vm.LUMO.kelv");
  EXPECT_EQ(Take(SnapshotMemoryFileName("/v/vm")), "/v/vm.kelv");
}

TEST(SnapshotNames, MakeFullPathJoinsRelativeToTheVmDirectory) {
  VmDirectory dir;
  std::string vm = dir.path();
  EXPECT_EQ(Take(Snapshot_MakeFullPath(".", vm.c_str(), "a.tavo")), vm + "/a.tavo");
  EXPECT_EQ(Take(Snapshot_MakeFullPath(nullptr, vm.c_str(), "a.tavo")), vm + "/a.tavo");
  EXPECT_EQ(Take(Snapshot_MakeFullPath("", vm.c_str(), "a.tavo")), vm + "/a.tavo");
  EXPECT_EQ(Take(Snapshot_MakeFullPath("sub", vm.c_str(), "a.tavo")), vm + "/sub/a.tavo");
  // An absolute directory replaces the VM directory, and the doubled slash is reduced to one.
  EXPECT_EQ(Take(Snapshot_MakeFullPath("/abs//x", vm.c_str(), "a.tavo")), "/abs/x/a.tavo");
  // Without a file name there is no path to build, and the null result shows as Take's "(null)".
  EXPECT_EQ(Take(Snapshot_MakeFullPath(".", vm.c_str(), nullptr)), "(null)");
}

// Read and write for both group and others gives ALL, and for the group without others' write
// gives GROUP. No bits for either gives PRIVATE and the remaining modes give OTHER, such as 0606,
// where others may write but the group may not.
TEST(SnapshotPermissions, ShareClassFollowsTheConfigurationMode) {
  VmDirectory dir;
  std::string config = dir.Write("vm.zox", "");
  const struct {
    int mode;
    int shareClass;
  } cases[] = {
      {0600, SNAPSHOT_SHARE_PRIVATE}, {0700, SNAPSHOT_SHARE_PRIVATE}, {0644, SNAPSHOT_SHARE_OTHER},
      {0640, SNAPSHOT_SHARE_OTHER},   {0660, SNAPSHOT_SHARE_GROUP},   {0664, SNAPSHOT_SHARE_GROUP},
      {0666, SNAPSHOT_SHARE_ALL},     {0606, SNAPSHOT_SHARE_OTHER},
  };
  for (const auto &each : cases) {
    ASSERT_EQ(chmod(config.c_str(), static_cast<mode_t>(each.mode)), 0);
    EXPECT_EQ(SnapshotGetShareClass(config.c_str()), each.shareClass) << std::oct << each.mode;
  }
  // A configuration that cannot be examined falls back to the same class as 0644.
  EXPECT_EQ(SnapshotGetShareClass((dir / "missing.zox").c_str()), SNAPSHOT_SHARE_OTHER);
}

TEST(SnapshotPermissions, CreationModesByClassAndKind) {
  const struct {
    int shareClass;
    int config;
    int database;
    int other;
  } cases[] = {
      {SNAPSHOT_SHARE_OTHER, 0755, 0644, 0600},
      {SNAPSHOT_SHARE_PRIVATE, 0711, 0600, 0600},
      {SNAPSHOT_SHARE_GROUP, 0771, 0660, 0660},
      {SNAPSHOT_SHARE_ALL, 0777, 0666, 0666},
  };
  for (const auto &each : cases) {
    EXPECT_EQ(SnapshotFileMode(each.shareClass, "/v/vm.zox"), each.config);
    // Extensions are recognised here in either case, unlike in SnapshotStripConfigExtension.
    EXPECT_EQ(SnapshotFileMode(each.shareClass, "/v/VM.ZOX"), each.config);
    EXPECT_EQ(SnapshotFileMode(each.shareClass, "/v/vm.quen"), each.database);
    EXPECT_EQ(SnapshotFileMode(each.shareClass, "/v/vm.QUEN"), each.database);
    EXPECT_EQ(SnapshotFileMode(each.shareClass, "/v/vm.tavo"), each.other);
    EXPECT_EQ(SnapshotFileMode(each.shareClass, nullptr), each.other);
  }
}

TEST(SnapshotPermissionsDeathTest, UnknownClassPanics) {
  // The statement runs in a child process, so the panic ends that child and not the suite; its
  // error output must contain the given text.
  EXPECT_DEATH(SnapshotFileMode(5, "/v/vm.zox"), "NOT_IMPLEMENTED");
}

TEST(SnapshotPermissions, SharedClassesAreSetPastTheUmask) {
  VmDirectory dir;
  // With 077 a file asked for as 0660 is created as 0600, so finding 0660 later proves a separate
  // chmod.
  mode_t oldMask = umask(077);
  const struct {
    int shareClass;
    int expected;
  } cases[] = {
      {SNAPSHOT_SHARE_GROUP, 0660},   /* chmod past the umask */
      {SNAPSHOT_SHARE_ALL, 0666},     /* chmod past the umask */
      {SNAPSHOT_SHARE_OTHER, 0600},   /* 0644 narrowed by the umask, left so */
      {SNAPSHOT_SHARE_PRIVATE, 0600}, /* 0600 */
  };
  for (const auto &each : cases) {
    // The class number in the name gives each round a new file, and the extension selects the
    // database modes.
    std::string path = dir / ("vm" + std::to_string(each.shareClass) + ".quen");
    FileIODescriptor file;
    FileIO_Init(&file);
    ASSERT_EQ(SnapshotCreateFile(&file, FILEIO_OPEN_CREATE, FILEIO_OPEN_ACCESS_RW, path.c_str(),
                                 each.shareClass, nullptr),
              FILEIO_SUCCESS);
    FileIO_Close(&file);
    EXPECT_EQ(ModeOf(path), each.expected) << each.shareClass;
  }
  /* Class 0 takes the reference file's mode. */
  std::string reference = dir.Write("reference", "");
  ASSERT_EQ(chmod(reference.c_str(), 0640), 0);
  std::string copy = dir / "copy";
  FileIODescriptor file;
  FileIO_Init(&file);
  // The umask is still 077 here and would narrow 0640 to 0600, so the copied mode also has to be
  // set after creation.
  ASSERT_EQ(SnapshotCreateFile(&file, FILEIO_OPEN_CREATE, FILEIO_OPEN_ACCESS_RW, copy.c_str(),
                               SNAPSHOT_SHARE_REFERENCE, reference.c_str()),
            FILEIO_SUCCESS);
  FileIO_Close(&file);
  umask(oldMask);
  EXPECT_EQ(ModeOf(copy), 0640);
  // A reference that does not exist falls back to a mode for the owner alone.
  EXPECT_EQ(
      SnapshotFileModeOrReference(SNAPSHOT_SHARE_REFERENCE, copy.c_str(), (dir / "none").c_str()),
      0600);
}

TEST(SnapshotPermissions, CopyShareModeAppliesTheReferenceClass) {
  VmDirectory dir;
  std::string config = dir.Write("vm.zox", "");
  std::string target = dir.Write("vm.quen", "");
  ASSERT_EQ(chmod(config.c_str(), 0660), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // Mode 0660 puts the configuration in the group class, whose database mode is 0660; the target
  // starts at 0600 so that the change shows.
  SnapshotError error = SnapshotCopyShareMode(config.c_str(), target.c_str());
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(target), 0660);
  EXPECT_EQ(SnapshotCopyShareMode(nullptr, target.c_str()).kind, SNAPSHOT_ERROR_INVAL);
}

}  // namespace
