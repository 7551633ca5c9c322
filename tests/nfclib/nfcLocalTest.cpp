/*
 * Local file operations of the NFC library on plain files and directory trees: copy and move
 * with the tree's progress, the overwrite rules, renames, and failures that must leave neither a
 * partial destination nor a lost source.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "fileTree.h"
#include "fsyncSpy.h"
#include "nfcFile.h"
#include "nfcPutJournalSandbox.h"
#include "nfcSessionPair.h"

namespace {

// Both ends of a session pair are made afresh for each test, yet the tests pass only session_ to
// the library; peer_ is kept so that TearDown can free it.
class NfcLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose other end is closed raises SIGPIPE, which by default kills the
    // process; ignored, the write just fails with an error. The setting holds for the whole test
    // process.
    signal(SIGPIPE, SIG_IGN);
    Nfc_Init(4, -1, -1, -1, -1, -1, -1, -1, nullptr, false);
    MakeNfcSessionPair(&session_, &peer_);
  }
  // Runs even when an ASSERT has ended the test body early, so the tests need not free the
  // sessions themselves. The directory, being a member, is destroyed only after this.
  void TearDown() override {
    Nfc_FreeSession(session_);
    Nfc_FreeSession(peer_);
  }

  // Builds the name only and creates nothing. The string is a temporary, so a c_str() taken from
  // it is good until the end of the full expression, which covers the library call it is passed
  // to.
  std::string Path(const std::string &name) const { return dir_ / name; }

  /* Names in the directory that a failed operation may have left behind. */
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      // The whole path is searched, not just the last part, so a partial file deep in a copied
      // tree is found as well. No test may use this text in a name of its own.
      if (entry.path().string().find("nfcpart") != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  TempDir dir_;
  NfcSession *session_ = nullptr;
  NfcSession *peer_ = nullptr;
};

/* Percentages a progress callback heard; stops when told to. */
struct Heard {
  std::vector<uint32_t> percents;
  // With the default the count never reaches the limit, so the listener never stops the operation.
  size_t stopAfter = SIZE_MAX;
  static bool Listen(void *data, uint32_t percent) {
    Heard *heard = static_cast<Heard *>(data);
    heard->percents.push_back(percent);
    // The percentage is recorded before the answer is worked out, so the one that cancels is in
    // the list too. With stopAfter 1 the first call makes the size 1, and 1 < 1 is false: stop at
    // once.
    return heard->percents.size() < heard->stopAfter;
  }
  // Hands out a bare pointer to this object as the callback's data, so the Heard must stay alive
  // and in place until the operation returns.
  NfcFileCallbacks Callbacks() { return {nullptr, nullptr, Listen, this}; }
};

/* An operation from source to dest with flags, the code it gives and (where checked) the
 * destination's content afterwards. */
struct PathCase {
  const char *what;
  std::string source;
  std::string dest;
  uint32_t flags;
  NfcErrorCode code;
  // "<dir>" stands for a directory and an empty string for no destination at all. The rename cases
  // leave it unset, as their test compares the whole directory at the end instead.
  std::string after = "";
};

}  // namespace

TEST_F(NfcLocalTest, CopyFollowsTheOverwriteRules) {
  WriteTreeFile(Path("source"), "new content");
  WriteTreeFile(Path("kept"), "old content");
  std::filesystem::create_directory(Path("dir"));
  // The order matters, for the cases share their files: "kept" must still hold its old content
  // when the copy without overwrite is refused, before the next case replaces it. A copy onto
  // itself succeeds without the overwrite flag, although the destination exists.
  const PathCase cases[] = {
      {"onto itself", Path("source"), Path("source"), 0, NFC_SUCCESS, "new content"},
      {"missing source", Path("absent"), Path("other"), 0, NFC_FILE_MISSING, ""},
      {"file onto a directory", Path("source"), Path("dir"), NFC_FILE_CREATE_OVERWRITE,
       NFC_PATH_EXISTS, "<dir>"},
      {"directory onto a file", Path("dir"), Path("kept"), NFC_FILE_CREATE_OVERWRITE,
       NFC_PATH_EXISTS, "old content"},
      {"existing file", Path("source"), Path("kept"), 0, NFC_WOULD_OVERWRITE, "old content"},
      {"existing file, overwrite", Path("source"), Path("kept"), NFC_FILE_CREATE_OVERWRITE,
       NFC_SUCCESS, "new content"},
      {"new file", Path("source"), Path("fresh"), 0, NFC_SUCCESS, "new content"},
  };
  for (const PathCase &c : cases) {
    EXPECT_EQ(NfcFile_LocalCopy(session_, c.source.c_str(), 0, c.dest.c_str(), NFC_FILE_RAW,
                                c.flags, nullptr),
              c.code)
        << c.what;
    // The directory test comes first because exists() is true for a directory too, which cannot be
    // read as a file.
    std::string after = std::filesystem::is_directory(c.dest) ? "<dir>"
                        : std::filesystem::exists(c.dest)     ? ReadTreeFile(c.dest)
                                                              : "";
    EXPECT_EQ(after, c.after) << c.what;
  }
  EXPECT_EQ(ReadTreeFile(Path("source")), "new content");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(NfcLocalTest, ATreeIsCopiedWholeWithItsProgress) {
  MakeSampleTree(Path("tree"));
  auto original = TreeSnapshot(Path("tree"));
  Heard heard;
  NfcFileCallbacks callbacks = heard.Callbacks();
  ASSERT_EQ(NfcFile_LocalCopy(session_, Path("tree").c_str(), 0, Path("copy").c_str(), NFC_FILE_RAW,
                              0, &callbacks),
            NFC_SUCCESS);
  EXPECT_EQ(TreeSnapshot(Path("copy")), original);
  EXPECT_EQ(TreeSnapshot(Path("tree")), original);
  // Must stop the test here, since front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(heard.percents.empty());
  // Repeats are allowed, so 0, 40, 40, 100 would pass while 0, 40, 30 would not. With the bounds
  // below, progress has to start near the beginning and end at exactly 100.
  EXPECT_TRUE(std::is_sorted(heard.percents.begin(), heard.percents.end()));
  EXPECT_EQ(heard.percents.back(), 100u);
  EXPECT_LE(heard.percents.front(), 5u);

  // Again onto the copy: the files are there, so only with overwrite.
  EXPECT_EQ(
      NfcFile_MoveExplicit(session_, Path("tree").c_str(), Path("copy").c_str(), 0, true, nullptr),
      NFC_WOULD_OVERWRITE);
  // One file is made to differ first; otherwise an overwrite that did nothing would pass the
  // comparison below.
  WriteTreeFile(Path("copy/small"), "changed");
  EXPECT_EQ(
      NfcFile_MoveExplicit(session_, Path("tree").c_str(), Path("copy").c_str(), 1, true, nullptr),
      NFC_SUCCESS);
  EXPECT_EQ(TreeSnapshot(Path("copy")), original);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(NfcLocalTest, ATreeIsMovedAndOnlyThenItsSourceGoes) {
  MakeSampleTree(Path("tree"));
  auto original = TreeSnapshot(Path("tree"));
  Heard heard;
  NfcFileCallbacks callbacks = heard.Callbacks();
  ASSERT_EQ(NfcFile_MoveExplicit(session_, Path("tree").c_str(), Path("moved").c_str(), 0, false,
                                 &callbacks),
            NFC_SUCCESS);
  EXPECT_EQ(TreeSnapshot(Path("moved")), original);
  EXPECT_FALSE(std::filesystem::exists(Path("tree")));
  EXPECT_EQ(heard.percents.back(), 100u);

  // A tree of one empty directory.
  std::filesystem::create_directory(Path("lonely"));
  // With no file inside, nothing but the handling of the directory itself can make the destination
  // appear.
  ASSERT_EQ(NfcFile_MoveExplicit(session_, Path("lonely").c_str(), Path("arrived").c_str(), 0,
                                 false, nullptr),
            NFC_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_directory(Path("arrived")));
  EXPECT_FALSE(std::filesystem::exists(Path("lonely")));
}

TEST_F(NfcLocalTest, ATreeIsNeverCopiedOrMovedIntoItself) {
  MakeSampleTree(Path("tree"));
  auto original = TreeSnapshot(Path("tree"));
  // A copy could go on finding its own output, and a move would delete the destination along with
  // the source. The snapshot shows that the refusal comes without any change to the tree, not even
  // a new folder.
  for (bool copy : {true, false}) {
    EXPECT_EQ(NfcFile_MoveExplicit(session_, Path("tree").c_str(), Path("tree/sub/inner").c_str(),
                                   0, copy, nullptr),
              NFC_INVALID_ARGUMENT);
    EXPECT_EQ(TreeSnapshot(Path("tree")), original);
  }
}

TEST_F(NfcLocalTest, ACancelledCopyLeavesNothing) {
  WriteTreeFile(Path("source"), std::string(3 * 262144 + 10, 'x'));
  Heard heard;
  heard.stopAfter = 1;
  NfcFileCallbacks callbacks = heard.Callbacks();
  EXPECT_EQ(NfcFile_LocalCopy(session_, Path("source").c_str(), 0, Path("dest").c_str(),
                              NFC_FILE_RAW, 0, &callbacks),
            NFC_CANCELLED);
  // Goes in the first callback slot with no progress listener set, so the cancellation can come
  // only from this refusal.
  auto refuse = [](void *, const char *) { return false; };
  NfcFileCallbacks refusing = {refuse, nullptr, nullptr, nullptr};
  EXPECT_EQ(NfcFile_LocalCopy(session_, Path("source").c_str(), 0, Path("dest").c_str(),
                              NFC_FILE_RAW, 0, &refusing),
            NFC_CANCELLED);
  EXPECT_FALSE(std::filesystem::exists(Path("dest")));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(NfcLocalTest, AWriteThatFailsPartWayLeavesTheDestinationAndTheSourceAsTheyWere) {
  std::string data(400000, 'd');
  WriteTreeFile(Path("source"), data);
  WriteTreeFile(Path("kept"), "old content");
  std::filesystem::create_directory(Path("tree"));
  WriteTreeFile(Path("tree/big"), data);
  struct Case {
    const char *what;
    std::string source;
    std::string dest;
    bool move;
  };
  const Case cases[] = {
      {"copy to a new file", Path("source"), Path("fresh"), false},
      {"copy over a file", Path("source"), Path("kept"), false},
      {"move over a file", Path("source"), Path("kept"), true},
      {"copy of a tree", Path("tree"), Path("moved"), false},
      {"move of a tree", Path("tree"), Path("moved"), true},
  };
  for (const Case &c : cases) {
    NfcErrorCode code;
    {
      // The limit is a quarter of the 400000 bytes to be written, so the failure comes part way.
      // The inner block lifts it before the checks and the next case.
      FileSizeLimit limit(100000);
      // Overwriting is allowed in all the cases, so "kept" is not refused for existing and the
      // write is really tried. The fifth argument is true for a copy, false for a move.
      code = NfcFile_MoveExplicit(session_, c.source.c_str(), c.dest.c_str(), 1, !c.move, nullptr);
    }
    // Any failure code will do. A move has to fail here too, which shows that it writes the data
    // anew; the checks below cover all the files after each case, because later cases use them
    // again.
    EXPECT_NE(code, NFC_SUCCESS) << c.what;
    EXPECT_EQ(ReadTreeFile(Path("kept")), "old content") << c.what;
    EXPECT_FALSE(std::filesystem::exists(Path("fresh"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Path("moved"))) << c.what;
    EXPECT_EQ(ReadTreeFile(Path("source")), data) << c.what;
    EXPECT_EQ(ReadTreeFile(Path("tree/big")), data) << c.what;
    EXPECT_TRUE(Leftovers().empty()) << c.what;
  }
}

TEST_F(NfcLocalTest, RenameOnOneFileSystemAndItsRefusals) {
  WriteTreeFile(Path("a"), "content a");
  WriteTreeFile(Path("b"), "content b");
  WriteTreeFile(Path("reserved"), "");
  std::filesystem::create_directory(Path("dir"));
  // The cases build on one another: "a" survives the refusals and the rename onto itself, then
  // replaces "b", which in turn replaces the empty "reserved". Hence "reserved" ends with "content
  // a".
  const PathCase cases[] = {
      {"missing source", Path("absent"), Path("x"), 0, NFC_FILE_MISSING},
      {"file onto a directory", Path("a"), Path("dir"), 1, NFC_INVALID_ARGUMENT},
      {"onto a file", Path("a"), Path("b"), 0, NFC_WOULD_OVERWRITE},
      {"onto itself", Path("a"), Path("a"), 0, NFC_SUCCESS},
      {"onto a file, replacing", Path("a"), Path("b"), 1, NFC_SUCCESS},
      {"onto a reservation", Path("b"), Path("reserved"), 1, NFC_SUCCESS},
      {"a directory", Path("dir"), Path("dir2"), 0, NFC_SUCCESS},
  };
  for (const PathCase &c : cases) {
    EXPECT_EQ(
        Nfc_LocalRename(session_, c.source.c_str(), c.dest.c_str(), NFC_FILE_RAW, c.flags, nullptr),
        c.code)
        << c.what;
  }
  // Comparing the whole directory also proves that "a", "b" and "dir" are gone and that no refused
  // rename made "x".
  EXPECT_EQ(TreeSnapshot(dir_.path()),
            (std::map<std::string, std::string>{{"reserved", "content a"}, {"dir2", "<dir>"}}));
  // The source exists and "x" is free, so only the file type 99 can be the reason for the refusal.
  EXPECT_EQ(Nfc_LocalRename(session_, Path("reserved").c_str(), Path("x").c_str(), 99, 0, nullptr),
            NFC_INVALID_ARGUMENT);
}

TEST_F(NfcLocalTest, DeleteMakeDirectoryAndCopyByName) {
  WriteTreeFile(Path("file"), "data");
  EXPECT_FALSE(NfcFile_DeleteByType(nullptr, NFC_FILE_RAW));
  // A file that is already absent counts as deleted, whereas a null name or an unknown type fails,
  // the latter leaving the file alone.
  EXPECT_TRUE(NfcFile_DeleteByType(Path("absent").c_str(), NFC_FILE_RAW));
  EXPECT_FALSE(NfcFile_DeleteByType(Path("file").c_str(), 7));
  EXPECT_TRUE(std::filesystem::exists(Path("file")));
  EXPECT_TRUE(NfcFile_DeleteByType(Path("file").c_str(), NFC_FILE_TEXT));
  EXPECT_FALSE(std::filesystem::exists(Path("file")));

  EXPECT_FALSE(NfcFile_MakeDirectory(Path("a/b/c").c_str(), false));
  EXPECT_TRUE(NfcFile_MakeDirectory(Path("a/b/c").c_str(), true));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
  // Succeeds without making parents only because the call above has already made "a".
  EXPECT_TRUE(NfcFile_MakeDirectory(Path("a/d").c_str(), false));

  WriteTreeFile(Path("one"), "first");
  WriteTreeFile(Path("two"), "second");
  // Copying a file onto itself succeeds even with overwriting off, unlike the copy onto another
  // existing file that follows.
  EXPECT_TRUE(NfcFile_CopyByName(Path("one").c_str(), Path("one").c_str(), false));
  EXPECT_FALSE(NfcFile_CopyByName(Path("one").c_str(), Path("two").c_str(), false));
  EXPECT_EQ(ReadTreeFile(Path("two")), "second");
  EXPECT_TRUE(NfcFile_CopyByName(Path("one").c_str(), Path("two").c_str(), true));
  EXPECT_EQ(ReadTreeFile(Path("two")), "first");
  EXPECT_TRUE(NfcFile_CopyByName(Path("one").c_str(), Path("three").c_str(), false));
  EXPECT_EQ(ReadTreeFile(Path("three")), "first");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(NfcLocalTest, AReservationGivesWayOnlyWhenEmptyOrReplaceable) {
  // A local caller's session: a server's undoes a reservation only under its peer's judge.
  auto role = session_->role;
  // The checks below use EXPECT, which does not leave the test, so the line restoring the role is
  // reached even when one fails.
  session_->role = NFC_ROLE_LOCAL;
  WriteTreeFile(Path("empty"), "");
  WriteTreeFile(Path("full"), "data");
  std::filesystem::create_directory(Path("dir"));
  EXPECT_EQ(NfcUndoNameReservation(session_, Path("absent").c_str(), 0, 0), NFC_SUCCESS);
  EXPECT_EQ(NfcUndoNameReservation(session_, Path("empty").c_str(), 0, 0), NFC_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Path("empty")));
  // A directory is refused even with the 0x10 that lets the full file below be replaced.
  EXPECT_EQ(NfcUndoNameReservation(session_, Path("dir").c_str(), 0x10, 0), NFC_WOULD_OVERWRITE);
  EXPECT_EQ(NfcUndoNameReservation(session_, Path("full").c_str(), 0, 0), NFC_PATH_EXISTS);
  // Replaceable: it stays until the new file takes its place whole.
  EXPECT_EQ(NfcUndoNameReservation(session_, Path("full").c_str(), 0x10, 0), NFC_SUCCESS);
  EXPECT_EQ(ReadTreeFile(Path("full")), "data");
  session_->role = role;  // the session is freed as what it was made
}

TEST_F(NfcLocalTest, ACopyCountsItsBlocksUnderTheSessionsRateControl) {
  WriteTreeFile(Path("source"), std::string(3 * 262144, 'r'));
  ASSERT_EQ(NfcFile_LocalCopy(session_, Path("source").c_str(), 0, Path("free").c_str(),
                              NFC_FILE_RAW, 0, nullptr),
            NFC_SUCCESS);
  // With throttling off, a copy does not touch the rate window, so the count below starts from
  // nothing.
  EXPECT_FALSE(session_->rate.windowStarted);
  session_->rate.throttling = true;
  session_->rate.localMaxMbps = 100000;
  ASSERT_EQ(NfcFile_LocalCopy(session_, Path("source").c_str(), 0, Path("limited").c_str(),
                              NFC_FILE_RAW, 0, nullptr),
            NFC_SUCCESS);
  EXPECT_TRUE(session_->rate.windowStarted);
  // Exactly 786432 bytes, the file's size: the data is counted once, with nothing missed or
  // counted twice.
  EXPECT_EQ(session_->rate.windowBytes, 3u * 262144);
  EXPECT_EQ(ReadTreeFile(Path("limited")), ReadTreeFile(Path("source")));
}

TEST_F(NfcLocalTest, AMoveRemovesItsSourceOnlyAfterTheCopyIsSynced) {
  std::string data(300000, 's');
  WriteTreeFile(Path("source"), data);
  {
    fsyncspy::Scope spy;
    spy.FailFileSyncs("", EIO);  // every file sync fails
    EXPECT_NE(NfcFile_MoveExplicit(session_, Path("source").c_str(), Path("dest").c_str(), 0, false,
                                   nullptr),
              NFC_SUCCESS);
    EXPECT_EQ(ReadTreeFile(Path("source")), data);
    EXPECT_FALSE(std::filesystem::exists(Path("dest")));
    EXPECT_TRUE(Leftovers().empty());
  }
  // A fresh scope, after the failing one has ended with its block, so this move's syncs go through
  // and are recorded.
  fsyncspy::Scope spy;
  ASSERT_EQ(NfcFile_MoveExplicit(session_, Path("source").c_str(), Path("dest").c_str(), 0, false,
                                 nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(ReadTreeFile(Path("dest")), data);
  EXPECT_FALSE(std::filesystem::exists(Path("source")));
  std::vector<std::string> files = fsyncspy::FilesSynced();
  // A match at position 0 means the name begins with "dest.nfcpart": the data was synced under its
  // temporary name, not just under the final one.
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string &name) {
    return name.rfind(Path("dest.nfcpart"), 0) == 0;
  }));
  std::vector<std::string> dirs = fsyncspy::DirectoriesSynced();
  // Syncing a file does not by itself make its directory entry durable, so the directory must be
  // synced as well for the new name to survive a crash.
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), dir_.path()), dirs.end());
}
