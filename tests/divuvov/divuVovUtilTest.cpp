/*
 * Helpers of the disk library: display paths, relative and parent paths, extent file names, UUID
 * texts, progress and space accounting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "dynarray.h"

namespace {

// Copies the text before freeing it, so text must come from malloc and is gone afterwards. NULL
// reads as "<null>", and free accepts it.
std::string Text(char *text) {
  std::string result = text == nullptr ? std::string("<null>") : std::string(text);
  free(text);
  return result;
}

// The display form is a new string that the caller frees. Schemes match without regard to case,
// yet the output keeps the case it was given. A "?" or "!" alone does not cause a cut: the path
// needs a known scheme or the disk@host form, which is why "/vms/what?.plax" stays whole.
TEST(DivuVovDisplayPath, HidesPasswordsAndTickets) {
  struct Case {
    const char *path;
    const char *display;
  } cases[] = {
      {"/vms/disk.plax", "/vms/disk.plax"},
      {"ha-nfc://[ds] vm/disk.plax@host:902?root/s3cret", "ha-nfc://[ds] vm/disk.plax@host:902"},
      {"HA-NFCSSL://disk.plax@host:902?root/pw", "HA-NFCSSL://disk.plax@host:902"},
      {"tirn-nfc://disk.plax@host:902!ticket-1234", "tirn-nfc://disk.plax@host:902"},
      {"tirn-nfcssl://disk.plax@host:902!t?x", "tirn-nfcssl://disk.plax@host:902"},
      {"authd://disk.plax@host:902?user/pw!x", "authd://disk.plax@host:902"},
      // A password holding "!" or "?" is cut at the first of them: nothing of it remains.
      {"ha-nfc://d@h:902?u/p!w?d", "ha-nfc://d@h:902"},
      // "@" and ":" inside the disk name come before the real separator.
      {"ha-nfc://[ds] a@b:c/d.plax@host:902?u/pw", "ha-nfc://[ds] a@b:c/d.plax@host:902"},
      // Other schemes and local names with "?" stay whole.
      {"https://server/disk.plax?x=1", "https://server/disk.plax?x=1"},
      {"/vms/what?.plax", "/vms/what?.plax"},
      // Malformed connection strings lose what follows their first "?" or "!" all the same.
      {"ha-nfc://no-host-part?pw", "ha-nfc://no-host-part"},
      {"ha-nfc://disk@host?user/pw:secret", "ha-nfc://disk@host"},
      {"tirn-nfc://disk@host!ticket:secret", "tirn-nfc://disk@host"},
      {"disk@host?user/pw:secret", "disk@host"},
      {"disk@host:902!ticket", "disk@host:902"},
      {"authd://host!ticket", "authd://host"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Text(DivuVov_DisplayPath(c.path)), c.display) << c.path;
  }
  // NULL in gives NULL out, so there is nothing to free.
  EXPECT_EQ(DivuVov_DisplayPath(nullptr), nullptr);
}

TEST(DivuVovPaths, RelativePathTakesTheReferenceDirectory) {
  // Just the last component of the second path survives: "other/" is dropped and "parent.plax"
  // lands beside the reference file. An absolute second path is returned as it is.
  EXPECT_EQ(Text(DivuVov_GetRelativePath("/vms/a/disk.plax", "other/parent.plax")),
            "/vms/a/parent.plax");
  EXPECT_EQ(Text(DivuVov_GetRelativePath("/vms/a/disk.plax", "/abs/parent.plax")),
            "/abs/parent.plax");
  EXPECT_EQ(Text(DivuVov_GetRelativePath("disk.plax", "parent.plax")), "parent.plax");
}

// The child must carry a directory or a URL for a relative parent to be joined to; the bare
// "child.plax" is refused even with an ordinary parent name.
TEST(DivuVovPaths, ParentFullPath) {
  struct Case {
    const char *child;
    const char *parent;
    uint32_t code;
    const char *result;
  } cases[] = {
      {"/vms/a/child.plax", "base.plax", DIVUVOV_SUCCESS, "/vms/a/base.plax"},
      {"/vms/a/child.plax", "/other/base.plax", DIVUVOV_SUCCESS, "/other/base.plax"},
      {"http://server/d/child.plax", "base.plax", DIVUVOV_SUCCESS, "http://server/d/base.plax"},
      {"https://server/d/child.plax", "https://x/base.plax", DIVUVOV_SUCCESS,
       "https://x/base.plax"},
      {"child.plax", "base.plax", DIVUVOV_INVAL, nullptr},
      // A local descriptor may not point its parent at a remote or plugin disk.
      {"/vms/a/child.plax", "http://evil/base.plax", DIVUVOV_INVAL, nullptr},
      {"/vms/a/child.plax", "plug://anything", DIVUVOV_INVAL, nullptr},
      {"/vms/a/child.plax", "base.plax@host:/x", DIVUVOV_INVAL, nullptr},
  };
  for (const Case &c : cases) {
    // Reset for each case, so the NULL check below shows that a failed call hands back no string
    // to free.
    char *result = nullptr;
    DivuVovError error = DivuVov_GetParentFullPath(c.child, c.parent, &result);
    EXPECT_EQ(DivuVov_ErrorCode(error), c.code) << c.child << " " << c.parent;
    if (c.result != nullptr) {
      EXPECT_EQ(Text(result), c.result);
    } else {
      EXPECT_EQ(result, nullptr);
    }
  }
  char *result = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetParentFullPath(nullptr, "p", &result)), DIVUVOV_INVAL);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetParentFullPath("/c", nullptr, &result)), DIVUVOV_INVAL);
  // A missing output pointer is reported as a bad argument instead of being written through.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetParentFullPath("/c", "p", nullptr)), DIVUVOV_INVAL);
}

// The index counts from 0 but the name from 1, padded to at least three digits: 11 gives "s012",
// and 999 grows to "f1000". An index of -1 means a single extent and adds no number. The tag goes
// before the last dot of the last component, so "/vms.d/disk" gets its suffix at the end.
TEST(DivuVovPaths, ExtentFileNames) {
  struct Case {
    const char *base;
    int32_t index;
    const char *tag;
    const char *name;
  } cases[] = {
      {"/vms/disk.plax", -1, "flat", "/vms/disk-flat.plax"},
      {"/vms/disk.plax", 0, "f", "/vms/disk-f001.plax"},
      {"/vms/disk.plax", 11, "s", "/vms/disk-s012.plax"},
      {"/vms/disk", 1, "s", "/vms/disk-s002"},
      {"/vms.d/disk", -1, "flat", "/vms.d/disk-flat"},
      {"disk.a.plax", 999, "f", "disk.a-f1000.plax"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Text(DivuVovExtentFileName(c.base, c.index, c.tag)), c.name) << c.base;
  }
  // The role chooses the tag; from there the name follows the same rules as an extent's, so index
  // 2 gives "rdmp003".
  EXPECT_EQ(Text(DivuVovRoleFileName("/v/d.plax", -1, DIVUVOV_ROLE_DELTA)), "/v/d-delta.plax");
  EXPECT_EQ(Text(DivuVovRoleFileName("/v/d.plax", -1, DIVUVOV_ROLE_SESPARSE)),
            "/v/d-sesparse.plax");
  EXPECT_EQ(Text(DivuVovRoleFileName("/v/d.plax", 2, DIVUVOV_ROLE_RDMP)), "/v/d-rdmp003.plax");
}

// A role number outside the known set is a programming error: it stops the process and does not
// return a name.
TEST(DivuVovPathsDeathTest, UnknownRolePanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DivuVovRoleFileName("/v/d.plax", -1, 9), "NOT_REACHED");
}

// Index 0 is the base file itself, unchanged. Later ones get a two-digit number counted from 1, so
// index 1 gives "-02". A ".dsk.REDO" ending moves as one piece, which puts the number before
// ".dsk" and not before ".REDO".
TEST(DivuVovPaths, LegacyExtentFileNames) {
  struct Case {
    const char *base;
    int32_t index;
    const char *name;
  } cases[] = {
      {"/vms/disk.dsk", 0, "/vms/disk.dsk"},
      {"/vms/disk.dsk", 1, "/vms/disk-02.dsk"},
      {"/vms/disk.dsk.REDO", 2, "/vms/disk-03.dsk.REDO"},
      {"/vms/disk.REDO", 1, "/vms/disk-02.REDO"},
      {"/vms/disk.redo", 1, "/vms/disk-02.redo"},
      // The extension is the last component's; a dot in a directory is not one.
      {"/vms.d/disk", 1, "/vms.d/disk-02"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Text(DivuVovLegacyExtentFileName(c.base, c.index)), c.name) << c.base;
  }
}

// Both parts are separate strings that the caller frees, and the directory comes back without its
// trailing slash.
TEST(DivuVovPaths, SplitPath) {
  char *directory = nullptr;
  char *base = nullptr;
  DivuVov_SplitPath("/vms/a/disk.plax", &directory, &base);
  EXPECT_EQ(Text(directory), "/vms/a");
  EXPECT_EQ(Text(base), "disk.plax");
}

TEST(DivuVovUUID, NewTextsCarryThePrefixAndParse) {
  std::string first = Text(DivuVov_NewDiskUUIDText());
  std::string second = Text(DivuVov_NewDiskUUIDText());
  // Sixteen bytes of two hex digits with 15 separators make 32 + 15 = 47 characters. The dash
  // follows the eighth byte, at index 8 * 3 - 1 = 23.
  EXPECT_EQ(first.size(), 47u);
  // The first seven hex digits are fixed; the difference between two texts has to come from the
  // digits after them.
  EXPECT_EQ(first.substr(0, 10), "6a cd e4 8");
  EXPECT_EQ(first[23], '-');
  EXPECT_NE(first, second);
  EXPECT_TRUE(DivuVov_IsValidUUIDText(first.c_str()));
  // One digit short is refused. The next text has the right length and separators, so its "zz"
  // alone makes it fail.
  EXPECT_FALSE(DivuVov_IsValidUUIDText(first.substr(0, 46).c_str()));
  EXPECT_FALSE(DivuVov_IsValidUUIDText("zz cd e4 80 00 00 00 00-00 00 00 00 00 00 00 00"));
  EXPECT_FALSE(DivuVov_IsValidUUIDText(nullptr));
}

TEST(DivuVovNames, ZeltAllocationTypes) {
  EXPECT_STREQ(DivuVov_ZeltAllocTypeName(1), "ON_DEMAND_ALLOCATE");
  EXPECT_STREQ(DivuVov_ZeltAllocTypeName(2), "ZELT_NONZERO_PRE_ALLOCATE");
  EXPECT_STREQ(DivuVov_ZeltAllocTypeName(5), "ZERO_PRE_ALLOCATE");
  EXPECT_STREQ(DivuVov_ZeltAllocTypeName(3), "ZELT_SCRUBBED_PRE_ALLOCATE");
  // Value 0 shares its text with 3, so the name alone does not tell the two apart.
  EXPECT_STREQ(DivuVov_ZeltAllocTypeName(0), "ZELT_SCRUBBED_PRE_ALLOCATE");
}

/*
 * Progress.
 */

struct Reports {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Returned by Record to the code under test; false asks it to cancel.
  bool answer = true;
};

// Data must point to a Reports that outlives the progress state it was registered with.
bool Record(void *data, uint64_t done, uint64_t total) {
  auto *reports = static_cast<Reports *>(data);
  reports->calls.emplace_back(done, total);
  return reports->answer;
}

TEST(DivuVovProgress, ReportsOncePerStepAndAtTheEnd) {
  Reports reports;
  // The total of 100 and the step of 10 are in sectors, while updates pass bytes. A report is due
  // when done / 10 changes: 8 to 12 goes from 0 to 1, and 12 to 22 from 1 to 2.
  DivuVovProgress progress = {100, 0, 10, Record, &reports, false, false};
  DivuVov_ProgressUpdate(&progress, 4 * 512);    // 4: no step crossed
  DivuVov_ProgressUpdate(&progress, 4 * 512);    // 8
  DivuVov_ProgressUpdate(&progress, 4 * 512);    // 12: crossed into step 1
  DivuVov_ProgressUpdate(&progress, 10 * 512);   // 22: a whole step
  DivuVov_ProgressUpdate(&progress, 511);        // less than a sector adds nothing
  DivuVov_ProgressUpdate(&progress, 500 * 512);  // capped at the total
  DivuVov_ProgressUpdate(&progress, 512);        // finished: ignored
  std::vector<std::pair<uint64_t, uint64_t>> expected = {{12, 100}, {22, 100}, {100, 100}};
  EXPECT_EQ(reports.calls, expected);
  EXPECT_TRUE(progress.finished);
  EXPECT_FALSE(progress.cancelled);
  // Callers without a progress state may pass NULL.
  DivuVov_ProgressUpdate(nullptr, 512);
}

TEST(DivuVovProgress, AFalseAnswerCancels) {
  Reports reports;
  reports.answer = false;
  DivuVovProgress progress = {100, 0, 10, Record, &reports, false, false};
  DivuVov_ProgressUpdate(&progress, 20 * 512);
  EXPECT_TRUE(progress.cancelled);
  // After the cancel this update neither reaches the callback nor moves the count, so done stays
  // at 20 and one call is recorded.
  DivuVov_ProgressUpdate(&progress, 20 * 512);
  EXPECT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(progress.done, 20u);
}

TEST(DivuVovProgress, TwoPassCoversBothPassesAgainstTwiceTheTotal) {
  Reports reports;
  DivuVovProgressTwoPassState state = {Record, &reports, false};
  DivuVovProgressTwoPass(&state, 50, 100);
  DivuVovProgressTwoPass(&state, 100, 100);
  // The caller marks the change of pass. From here the first total is added to the amount done, so
  // 30 of 100 is reported as 130 of 200.
  state.secondPass = true;
  DivuVovProgressTwoPass(&state, 30, 100);
  DivuVovProgressTwoPass(&state, 100, 100);
  std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {50, 200}, {100, 200}, {130, 200}, {200, 200}};
  EXPECT_EQ(reports.calls, expected);
}

TEST(DivuVovProgress, SplitNeverPassesTheFirstTotalAndEndsOnIt) {
  Reports reports;
  // The 0 is the total not yet known. The first phase supplies 1000, and the state keeps it when
  // the second phase counts against 5000.
  DivuVovProgressSplitState state = {Record, &reports, 0, false};
  for (uint64_t done = 0; done <= 1000; done += 100) {
    DivuVovProgressSplit(&state, done, 1000);
  }
  state.secondPhase = true;
  for (uint64_t done = 0; done <= 5000; done += 499) {
    DivuVovProgressSplit(&state, done, 5000);  // another total: still reported against 1000
  }
  // One short of the end, yet the last report must read exactly 1000, so that a rounded share does
  // not leave the caller just below its total.
  DivuVovProgressSplit(&state, 4999, 5000);
  uint64_t previous = 0;
  for (const auto &[done, total] : reports.calls) {
    EXPECT_EQ(total, 1000u);
    EXPECT_LE(done, 1000u);
    // Reports may repeat a value but not go back, which covers the change of phase: the first ends
    // at 200 and the second has to start from there.
    EXPECT_GE(done, previous);
    previous = done;
  }
  // Index 10 is the eleventh call, done = 1000, so this also relies on the first call with done =
  // 0 being reported.
  EXPECT_EQ(reports.calls.at(10).first, 200u) << "the first phase weighs 20 per cent";
  EXPECT_EQ(reports.calls.back().first, 1000u) << "within 5 of the end snaps to the total";
}

/*
 * Space accounting.
 */

TEST(DivuVovSpace, FileSystemTallyKeepsOneEntryPerFileSystem) {
  TempDir directory;
  DivuVovFileSystemSpace *list = nullptr;
  // The path string is a temporary that dies with this statement. The name check further down
  // therefore shows that the entry holds its own copy.
  DivuVov_AddFileSystemSpace(&list, (directory / "a").c_str(), 1000);
  DivuVov_AddFileSystemSpace(&list, (directory / "b").c_str(), 24);
  ASSERT_NE(list, nullptr);
  // Two files in one directory share an entry: 1000 + 24 = 1024 bytes, under the name of the first
  // file added.
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->bytes, 1024u);
  EXPECT_EQ(std::string(list->fileName), directory / "a");
  // The proc file system is separate from the one holding the temporary directory. The call
  // replaces the head through the pointer it is given, so callers must pass the address of their
  // list variable and free from the new head.
  DivuVov_AddFileSystemSpace(&list, "/proc/self/status", 512);
  ASSERT_NE(list->next, nullptr) << "another file system gets its own entry at the head";
  EXPECT_EQ(list->bytes, 512u);
  DivuVov_FreeFileSystemSpace(list);
}

TEST(DivuVovSpace, NamedTallyAddsByName) {
  DynArray array;
  // The caller sets up the array with the element size of DivuVovNamedSpace before the first add.
  ASSERT_TRUE(DynArray_Init(&array, 0, sizeof(DivuVovNamedSpace)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_AddNamedSpace("a", 10, &array)));
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_AddNamedSpace("b", 5, &array)));
  // A repeated name adds to its existing entry, 10 + 7 = 17, and keeps its position, so the count
  // stays at 2.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_AddNamedSpace("a", 7, &array)));
  ASSERT_EQ(DynArray_Count(&array), 2u);
  EXPECT_EQ(static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&array, 0))->bytes, 17u);
  EXPECT_EQ(static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(&array, 1))->bytes, 5u);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_AddNamedSpace(nullptr, 1, &array)), DIVUVOV_INVAL);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_AddNamedSpace("a", 1, nullptr)), DIVUVOV_INVAL);
  DivuVov_FreeNamedSpace(&array);
}

}  // namespace
