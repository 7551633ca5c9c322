/*
 * Checks the helpers that split, join, resolve and rewrite paths. Most of them are tested purely
 * as text, with expected strings for the edge cases: root, empty names, repeated slashes and null.
 * Full paths and search paths depend on the disk, so those tests build a scratch tree and compare
 * with its real path. Returned strings are owned by the caller and are freed by Take as they are
 * compared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "file.h"
#include "fileTestSupport.h"

namespace {

// Copies and frees a returned string. Null turns into "<null>", so a refusal cannot pass for an
// empty result.
std::string Take(char *text) {
  std::string copy = text == nullptr ? "<null>" : text;
  free(text);
  return copy;
}

// The two splits differ in the slashes: directory keeps them, so directory plus base gives back
// the input, while pathName drops them. For "a//b" these are "a//" and "a". For a file directly
// under the root pathName is therefore empty.
struct SplitCase {
  const char *path;
  const char *directory;  // File_SplitName
  const char *pathName;   // File_GetPathName
  const char *base;
};

TEST(FilePaths, SplitAndPathName) {
  const SplitCase kCases[] = {
      {"/", "/", "", ""},
      {"/a", "/", "", "a"},
      {"a", "", "", "a"},
      {"", "", "", ""},
      {"/usr/lib/x.so", "/usr/lib/", "/usr/lib", "x.so"},
      {"dir/sub/", "dir/sub/", "dir/sub", ""},
      {"a//b", "a//", "a", "b"},
      {"//x", "//", "", "x"},
      {"rel/file.txt", "rel/", "rel", "file.txt"},
  };
  for (const SplitCase &c : kCases) {
    SCOPED_TRACE(c.path);
    char *volume = nullptr, *directory = nullptr, *base = nullptr;
    File_SplitName(c.path, &volume, &directory, &base);
    // The volume is an empty string, not null, for each path in the table.
    EXPECT_EQ(Take(volume), "");
    EXPECT_EQ(Take(directory), c.directory);
    EXPECT_EQ(Take(base), c.base);
    char *pathName = nullptr;
    // base can be reused because Take has already freed the string from the first split.
    File_GetPathName(c.path, &pathName, &base);
    EXPECT_EQ(Take(pathName), c.pathName);
    EXPECT_EQ(Take(base), c.base);
  }
  // Every out is optional.
  File_SplitName("/a/b", nullptr, nullptr, nullptr);
  File_GetPathName("/a/b", nullptr, nullptr);
}

TEST(FilePaths, NullInputsAreRefusedQuietly) {
  EXPECT_EQ(File_StripSlashes(nullptr), nullptr);
  EXPECT_EQ(File_PathJoin(nullptr, "x"), nullptr);
  EXPECT_EQ(File_ReplaceExtension(nullptr, ".x", 0), nullptr);
  EXPECT_EQ(File_StripExtension(nullptr), nullptr);
  EXPECT_EQ(File_ReplacePrefix(nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_FALSE(File_FindFileInSearchPath(nullptr, "a", "/", nullptr));
  char *directory = nullptr;
  // Unlike the calls above, this one reports a null path through its out value, as an empty
  // string.
  File_GetPathName(nullptr, &directory, nullptr);
  EXPECT_EQ(Take(directory), "");
  FileRotateByRename(nullptr, 3, false, nullptr);
}

TEST(FilePaths, StripSlashesAndJoin) {
  EXPECT_EQ(Take(File_StripSlashes("/a/b/")), "/a/b");
  EXPECT_EQ(Take(File_StripSlashes("/a/b//")), "/a/b");
  EXPECT_EQ(Take(File_StripSlashes("/a/b")), "/a/b");
  // The join has exactly one slash, whether the two parts bring none, one or several.
  EXPECT_EQ(Take(File_PathJoin("/a/", "/b")), "/a/b");
  EXPECT_EQ(Take(File_PathJoin("/a", "b/c")), "/a/b/c");
  EXPECT_EQ(Take(File_PathJoin("/", "b")), "/b");
  EXPECT_EQ(Take(File_PathJoin("a//", "//b")), "a/b");
  EXPECT_TRUE(File_IsFullPath("/x"));
  EXPECT_FALSE(File_IsFullPath("x"));
  EXPECT_FALSE(File_IsFullPath(nullptr));
}

TEST(FilePaths, FullPath) {
  ScratchDir dir;
  // The scratch directory may itself be reached through a link, so results are compared with its
  // resolved path.
  char *realDir = realpath(dir.path().c_str(), nullptr);
  std::string real = realDir;
  free(realDir);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative names need a known current directory. It belongs to the whole process, so the old one
  // is restored at the end, before the scratch directory goes.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_EQ(Take(File_FullPath(nullptr)), real);
  EXPECT_EQ(Take(File_FullPath("")), real);
  EXPECT_EQ(Take(File_FullPath("link")), real + "/sub");
  // The part that exists is resolved, and the missing rest is appended with its repeated slashes
  // reduced to one.
  EXPECT_EQ(Take(File_FullPath("missing//deeper///file")), real + "/missing/deeper/file");
  EXPECT_EQ(Take(File_FullPath((dir.path() + "//link").c_str())), real + "/sub");
  EXPECT_EQ(Take(File_FullPath("/no//such///thing")), "/no/such/thing");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(FilePaths, Extensions) {
  // The dot in the directory d.x is not taken for the start of an extension.
  EXPECT_EQ(Take(File_ReplaceExtension("/d.x/name.plax", ".bak", 0)), "/d.x/name.bak");
  EXPECT_EQ(Take(File_ReplaceExtension("/d.x/name", ".bak", 0)), "/d.x/name.bak");
  // The number says how many extensions follow. With a list, only a listed extension is replaced:
  // .plax is in the first one, but the second has only .foo, so .lck is appended. With 0, whatever
  // extension is there is replaced.
  EXPECT_EQ(Take(File_ReplaceExtension("name.plax", ".lck", 2, ".foo", ".plax")), "name.lck");
  EXPECT_EQ(Take(File_ReplaceExtension("name.plax", ".lck", 1, ".foo")), "name.plax.lck");
  EXPECT_EQ(Take(File_StripExtension("/a/b.c.d")), "/a/b.c");
  EXPECT_EQ(Take(File_StripExtension("/a.b/c")), "/a.b/c");
  EXPECT_EQ(Take(File_StripExtension("plain")), "plain");
}

TEST(FilePaths, ReplacePrefix) {
  const char *oldPrefixes[] = {"/vm/old/", "/data"};
  const char *newPrefixes[] = {"/vm/new", "/store"};
  // The old prefix ends in a slash and the new one does not, yet the result has one slash between
  // the parts.
  EXPECT_EQ(Take(File_ReplacePrefix("/vm/old/disk.plax", 2, oldPrefixes, newPrefixes)),
            "/vm/new/disk.plax");
  EXPECT_EQ(Take(File_ReplacePrefix("/data", 2, oldPrefixes, newPrefixes)), "/store");
  // A prefix matches only up to the end of a path component, so /data does not match /database.
  EXPECT_EQ(Take(File_ReplacePrefix("/database/x", 2, oldPrefixes, newPrefixes)), "<null>");
  EXPECT_EQ(Take(File_ReplacePrefix("/other", 2, oldPrefixes, newPrefixes)), "<null>");
}

TEST(FilePaths, PrependToSearchList) {
  // An entry already in the list moves to the front instead of appearing twice. Entries are
  // compared whole, so bb survives when b is prepended.
  EXPECT_EQ(Take(File_PrependToSearchList("b", "a;b;c")), "b;a;c");
  EXPECT_EQ(Take(File_PrependToSearchList("b", "a;bb;c")), "b;a;bb;c");
  EXPECT_EQ(Take(File_PrependToSearchList("x", "")), "x");
  EXPECT_EQ(Take(File_PrependToSearchList("x", "x")), "x");
}

TEST(FilePaths, FindFileInSearchPath) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "abs").c_str(), 0700), 0);
  WriteFile(dir / "lib/a.so", "x");
  WriteFile(dir / "abs/b.so", "x");
  WriteFile(dir / "c.so", "x");
  char *realDir = realpath(dir.path().c_str(), nullptr);
  std::string real = realDir;
  free(realDir);
  // The entries cover a missing directory, a relative one taken from the third argument, an
  // absolute one and the base itself.
  std::string searchPath = "nothing;lib;" + dir / "abs" + ";.";

  char *result = nullptr;
  ASSERT_TRUE(File_FindFileInSearchPath("a.so", searchPath.c_str(), dir.path().c_str(), &result));
  EXPECT_EQ(Take(result), real + "/lib/a.so");
  ASSERT_TRUE(File_FindFileInSearchPath("b.so", searchPath.c_str(), dir.path().c_str(), &result));
  EXPECT_EQ(Take(result), real + "/abs/b.so");
  // The list names only lib, but c.so lies in the base directory, so that is searched as well.
  ASSERT_TRUE(File_FindFileInSearchPath("c.so", "lib", dir.path().c_str(), &result));
  EXPECT_EQ(Take(result), real + "/c.so");
  // A name with a directory part is not searched for.
  EXPECT_FALSE(File_FindFileInSearchPath("x/a.so", "lib", dir.path().c_str(), nullptr));
  EXPECT_FALSE(File_FindFileInSearchPath("zz.so", searchPath.c_str(), dir.path().c_str(), nullptr));
}

}  // namespace
