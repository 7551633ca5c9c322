/*
 * The server's resolution of a peer's names beneath the root: a resolution the kernel asks to be
 * tried again (as it does when anything on the host renames while a ".." is resolved) is tried
 * again a bounded number of times; a name that ends as the kernel marks a removed file is served
 * as any other, while a folder removed since is not taken for one so named.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "diskLibTestSupport.h"
#include "nfcLibInt.h"
#include "nfcPutJournalSandbox.h"
#include "posix.h"

namespace {

/* The resolution's system call, failing with EAGAIN as many times as asked before it is made. */
int againLeft = 0;
int calls = 0;
int AgainFirst(int dirFd, const char *path, int flags, unsigned long long resolve) {
  calls++;
  if (againLeft != 0) {
    againLeft -= againLeft > 0 ? 1 : 0;
    errno = EAGAIN;
    return -1;
  }
  return Posix_OpenAt2(dirFd, path, flags, resolve);
}

TEST(NfcResolve, AResolutionTheKernelAsksToRetryIsRetriedABoundedNumberOfTimes) {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directory(root + "/sub");
  { std::ofstream(root + "/sub/file") << "x"; }
  std::filesystem::create_symlink("../sub/file", root + "/sub/up");
  struct Case {
    const char *what;
    std::string name;
    bool followLast;
    int again;  // EAGAIN answers before the call goes through; -1: always
    bool resolves;
  };
  const Case cases[] = {
      {"one answer", root + "/sub/file", false, 1, true},
      {"a few answers", root + "/sub/file", false, 5, true},
      {"a link holding '..', followed", root + "/sub/up", true, 3, true},
      {"a race without end", root + "/sub/file", false, -1, false},
      {"a race without end on a link", root + "/sub/up", true, -1, false},
  };
  auto saved = nfcResolveOpenAt2;
  nfcResolveOpenAt2 = AgainFirst;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    againLeft = c.again;
    calls = 0;
    NfcResolvedName resolved;
    errno = 0;
    bool done = NfcResolveName(c.name, c.followLast, &resolved);
    int error = errno;
    EXPECT_EQ(done, c.resolves);
    if (c.resolves) {
      EXPECT_EQ(resolved.path, root + "/sub/file");
      // Every EAGAIN was answered by a new try.
      EXPECT_GT(calls, c.again);
    } else {
      EXPECT_EQ(error, EAGAIN);
      // Bounded: given up after a few tries, not spun on.
      EXPECT_GT(calls, 1);
      EXPECT_LE(calls, 16);
    }
  }
  nfcResolveOpenAt2 = saved;
}

/* The kernel's text of a removed file ends in " (deleted)"; a file or folder whose own name ends
 * so is still what that text names, and is served. The folder a removed one's text seems to name
 * is another folder, and is never taken for it. */
TEST(NfcResolve, ANameEndingAsARemovedFilesTextIsServedAndARemovedFolderIsNot) {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  std::string marked = root + "/old (deleted)";
  std::filesystem::create_directory(marked);
  { std::ofstream(marked + "/file") << "x"; }
  { std::ofstream(root + "/f (deleted)") << "x"; }
  std::filesystem::create_symlink("f (deleted)", root + "/link");
  struct Case {
    const char *what;
    std::string name;
    bool followLast;
    std::string path;  // as resolved and judged
  };
  const Case cases[] = {
      {"a file in such a folder", marked + "/file", false, marked + "/file"},
      {"the folder itself", marked + "/.", false, marked},
      {"such a file, through a link", root + "/link", true, root + "/f (deleted)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NfcResolvedName resolved;
    ASSERT_TRUE(NfcResolveName(c.name, c.followLast, &resolved)) << strerror(errno);
    EXPECT_EQ(resolved.path, c.path);
  }
  // A held folder removed, with a folder standing at its name and the kernel's mark.
  std::string gone = root + "/gone";
  std::filesystem::create_directory(gone);
  int held = open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::filesystem::create_directory(gone + " (deleted)");
  std::string text;
  EXPECT_FALSE(NfcNamingText(held, &text)) << text;
  close(held);
}

/* The server's journal of puts is what finishes an ended put, and it believes every entry there:
 * where the served tree holds the journal folder, no name a peer sends may lie in it, whatever it
 * is called by then (renamed), nor in a new folder made at its name (a later server would take it
 * for the journal), while the folders beside it are served as any other. */
TEST(NfcResolve, NoNameLiesInTheServersJournalOfPutsWhereverTheTreeHoldsIt) {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  std::string journal = root + "/state/nfcput";
  std::filesystem::create_directories(root + "/state");
  std::filesystem::create_directory(root + "/beside");
  const char *saved = std::exchange(gNfcPutJournalFolder, journal.c_str());
  struct Case {
    const char *what;
    std::string name;
    bool resolves;
  };
  auto resolveAll = [](const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      NfcResolvedName resolved;
      errno = 0;
      bool done = NfcResolveName(c.name, false, &resolved);
      EXPECT_EQ(done, c.resolves) << resolved.path;
      if (!c.resolves) {
        EXPECT_EQ(errno, EACCES);
      }
    }
  };
  // Made by the first look, before any peer could make it.
  resolveAll({{"a name beside it", root + "/beside/v.plax", true},
              {"an entry's name in it", journal + "/1-2-3.put", false},
              {"a disk put in it", journal + "/x.plax", false},
              {"the folder itself, in its parent", journal, true}});
  ASSERT_TRUE(std::filesystem::is_directory(journal));
  { std::ofstream(journal + "/kept.put") << "x"; }
  resolveAll({{"an entry there", journal + "/kept.put", false}});
  // Renamed away, a folder made at its old name: the journal is still the one held, and the new
  // folder is no peer's to fill.
  std::filesystem::rename(journal, root + "/state/moved");
  std::filesystem::create_directory(journal);
  resolveAll({{"in the journal at its new name", root + "/state/moved/kept.put", false},
              {"in the new folder at the old name", journal + "/x.put", false},
              {"in a folder beside it", root + "/beside/x.put", true}});
  {
    // A name right in a folder an operation holds is held there with no look-up of its own: that
    // folder is refused all the same once it is the journal's.
    NfcHeldFolders held;
    std::string folder = root + "/beside";
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    resolveAll({{"a name in the folder, before", folder + "/v.plax", true}});
    gNfcPutJournalFolder = folder.c_str();
    resolveAll({{"a name in the held folder, now the journal", folder + "/w.plax", false},
                {"the journal's own name", folder + "/.", true}});
  }
  gNfcPutJournalFolder = saved;
}

}  // namespace
