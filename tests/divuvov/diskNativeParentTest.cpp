/*
 * The delta-bytes accounting of native snapshot children, native-parent removal and re-pointing,
 * the "uuid" of base disks, and the public combine forms.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskCreateInt.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"

namespace {

constexpr uint64_t kCapacity = 4096; /* sectors */

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

// Builds native chains from ordinary sparse disks by writing data base entries, so the accounting
// can be tested without a storage system that makes native snapshots.
class DiskNativeParent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  std::string Make(const std::string &name) {
    std::string path = dir_ / name;
    EXPECT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
              DIVUVOV_SUCCESS);
    return path;
  }

  // Opens without I/O, since only the descriptor changes, and closes again so that the entry is in
  // the file for the next open. A failed ASSERT here leaves this helper but not the calling test.
  static void Set(const std::string &path, const char *key, const std::string &value) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_DBSet(handle, key, value.c_str())), DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
  }

  /* child names parent as its native parent, holding bytes of its own. */
  void MakeNativeChild(const std::string &child, const std::string &parent, uint64_t bytes) {
    char cid[16];
    snprintf(cid, sizeof cid, "%08x", TestDiskContentID(parent));
    // Keeps what follows the last slash; without a slash, npos + 1 wraps to 0 and the whole name
    // is kept.
    Set(child, "nativeParentHint", parent.substr(parent.rfind('/') + 1));
    Set(child, "nativeParentCID", cid);
    Set(child, "nativeDeltaBytes", std::to_string(bytes));
  }

  TempDir dir_;
};

/*
 * Delta bytes.
 */

/* base <- a <- b <- c (native): the estimate adds each link's own bytes down to the stop. */
TEST_F(DiskNativeParent, EstimateAddsTheNativeChainDownToTheStop) {
  std::string base = Make("base.plax");
  std::string a = Make("a.plax");
  std::string b = Make("b.plax");
  std::string c = Make("c.plax");
  Set(base, "nativeDeltaBytes", "1000");
  MakeNativeChild(a, base, 100);
  MakeNativeChild(b, a, 20);
  MakeNativeChild(c, b, 3);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(c.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  struct Case {
    const char *stop;
    uint32_t code;
    uint64_t bytes;
  } cases[] = {
      {nullptr, DIVUVOV_SUCCESS, 1123},     {"b.plax", DIVUVOV_SUCCESS, 3},
      {"a.plax", DIVUVOV_SUCCESS, 23},      {"base.plax", DIVUVOV_SUCCESS, 123},
      {"elsewhere.plax", DIVUVOV_INVAL, 0},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.stop != nullptr ? test.stop : "(none)");
    std::string stop = test.stop != nullptr ? dir_ / test.stop : "";
    // Starts at a value no case expects, so the failing case proves that the output is set to 0
    // and not merely left alone.
    uint64_t bytes = 99;
    EXPECT_EQ(Code(DivuVovGetEstimateDeltaBytes(
                  handle, test.stop != nullptr ? stop.c_str() : nullptr, nullptr, &bytes)),
              test.code);
    EXPECT_EQ(bytes, test.bytes);
  }
  DivuVov_Close(handle);
}

TEST_F(DiskNativeParent, SetWritesTheBytesAndTheEstimateFlag) {
  std::string parent = Make("parent.plax");
  std::string child = Make("child.plax");
  MakeNativeChild(child, parent, 5);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  // Replaces the 5 from MakeNativeChild; the last argument says whether the number is an estimate
  // and is stored as "yes" or "no".
  ASSERT_EQ(Code(DivuVovSetDeltaBytes(handle, 4096, false)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), "4096");
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "no");
  /* All ones: unknown, the bytes stay. */
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVovSetDeltaBytes(handle, ~0ULL, true)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), "4096");
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "yes");

  /* A redo log (a plain child) has no delta bytes. */
  std::string redo = dir_ / "redo.plax";
  ASSERT_EQ(Code(TestCreateChild(parent, redo)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Open(redo.c_str(), OPEN_NOIO, nullptr, &handle)), DIVUVOV_SUCCESS);
  // The parent is attached as an ordinary redo-log parent, without the native entries, so the call
  // must refuse and add no entry.
  EXPECT_EQ(Code(DivuVovSetDeltaBytes(handle, 1, true)), DIVUVOV_INVAL);
  DivuVov_Close(handle);
  EXPECT_EQ(TestDiskEntry(redo, "nativeDeltaBytes"), "<absent>");
}

/* Only an estimate is refreshed; a native child counts its allocated grains. */
TEST_F(DiskNativeParent, RefreshReplacesAnEstimateByWhatTheTopLinkHolds) {
  std::string parent = Make("parent.plax");
  std::string child = Make("child.plax");
  MakeNativeChild(child, parent, 7);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(child.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::string bytes = PatternBytes(1, 300 * 512);
  // Fills sectors 1000 to 1299. The range does not start on a power-of-two boundary, so the space
  // allocated can exceed the 300 sectors written.
  ASSERT_EQ(Code(DivuVov_Write(handle, 1000, 300, bytes.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  uint64_t chunk = 0;
  ASSERT_EQ(Code(DivuVov_GetSectorChunkSize(handle, 0, 1, &chunk)), DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  // Counts the chunks touched: the end rounded up minus the start rounded down. With a chunk of
  // 128 sectors this is 11 - 7 = 4 chunks, or 4 * 128 * 512 = 262144 bytes, against 153600 bytes
  // written.
  uint64_t chunks = (1300 + chunk - 1) / chunk - 1000 / chunk;

  ASSERT_EQ(Code(DivuVov_RefreshDeltaBytes(child.c_str(), nullptr, nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), "7") << "not an estimate: left alone";

  // Marks the stored 7 as an estimate, which is what allows the next refresh to replace it.
  Set(child, "nativeDeltaBytesIsEstimate", "yes");
  struct Progress {
    uint64_t calls = 0;
    uint64_t lastDone = 0;
    uint64_t lastTotal = 0;
  } progress;
  // Returning true lets the work go on. The last call must report done equal to total.
  auto callback = [](void *data, uint64_t done, uint64_t total) {
    auto *p = static_cast<Progress *>(data);
    p->calls++;
    p->lastDone = done;
    p->lastTotal = total;
    return true;
  };
  ASSERT_EQ(Code(DivuVov_RefreshDeltaBytes(child.c_str(), nullptr, callback, &progress)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), std::to_string(chunks * chunk * 512));
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "no");
  EXPECT_GE(progress.calls, 1u);
  EXPECT_EQ(progress.lastDone, progress.lastTotal);

  /* A stop asked for by the progress callback cancels and leaves the estimate. */
  Set(child, "nativeDeltaBytesIsEstimate", "yes");
  // Returns false on its first call, so the refresh ends with DIVUVOV_CANCELLED and the flag must
  // stay "yes".
  auto stop = [](void *, uint64_t, uint64_t) { return false; };
  EXPECT_EQ(Code(DivuVov_RefreshDeltaBytes(child.c_str(), nullptr, stop, nullptr)),
            DIVUVOV_CANCELLED);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "yes");
}

/*
 * Native parents.
 */

TEST_F(DiskNativeParent, RemovingTheNativeParentLeavesAStandAloneDiskWithTheChainsBytes) {
  std::string parent = Make("parent.plax");
  std::string child = Make("child.plax");
  Set(parent, "nativeDeltaBytes", "500");
  MakeNativeChild(child, parent, 20);
  ASSERT_EQ(Code(DivuVov_RemoveNativeParent(child.c_str(), nullptr, true)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(child, "nativeParentHint"), "<absent>");
  EXPECT_EQ(TestDiskEntry(child, "nativeParentCID"), "<absent>");
  // With the parent gone, the child takes over the chain's bytes: its own 20 plus the parent's
  // 500. The sum is stored as an estimate.
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), "520");
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "yes");
  /* Not a native child any more. */
  LogCapture log;
  // The first removal took the parent entries away, so a second one finds no native child and is
  // refused.
  EXPECT_EQ(Code(DivuVov_RemoveNativeParent(child.c_str(), nullptr, false)), DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("is not a native snapshot child disk"));
}

TEST_F(DiskNativeParent, ReparentingToANativeAncestorStoresTheEstimateUpToIt) {
  std::string base = Make("base.plax");
  std::string middle = Make("middle.plax");
  std::string child = Make("child.plax");
  MakeNativeChild(middle, base, 300);
  MakeNativeChild(child, middle, 40);
  // Middle drops out of the chain, so its 300 bytes are added to the child's 40. The new parent is
  // passed as a full path, but the hint stores just the file name.
  ASSERT_EQ(Code(DivuVov_ReparentNative(child.c_str(), base.c_str(), nullptr, true)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(child, "nativeParentHint"), "base.plax");
  char cid[16];
  snprintf(cid, sizeof cid, "%08x", TestDiskContentID(base));
  EXPECT_EQ(TestDiskEntry(child, "nativeParentCID"), cid);
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytes"), "340");
  EXPECT_EQ(TestDiskEntry(child, "nativeDeltaBytesIsEstimate"), "yes");
}

/*
 * UUID.
 */

TEST_F(DiskNativeParent, SetUUIDTakesValidTextsForBaseDisksOnly) {
  std::string base = Make("base.plax");
  // A newly created base disk already has a valid uuid, which is why the first call without
  // replace has something to keep.
  std::string original = TestDiskEntry(base, "uuid");
  ASSERT_TRUE(DivuVov_IsValidUUIDText(original.c_str()));
  const std::string given = "60 00 C2 91 23 45 67 89-ab cd ef 01 23 45 67 89";
  ASSERT_TRUE(DivuVov_IsValidUUIDText(given.c_str()));

  /* Without replace a valid uuid stays. */
  EXPECT_EQ(Code(DivuVov_SetUUID(base.c_str(), given.c_str(), false)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(base, "uuid"), original);
  EXPECT_EQ(Code(DivuVov_SetUUID(base.c_str(), given.c_str(), true)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(base, "uuid"), given);
  // A null text asks for a generated uuid. It must be valid and differ from the one just stored.
  EXPECT_EQ(Code(DivuVov_SetUUID(base.c_str(), nullptr, true)), DIVUVOV_SUCCESS);
  std::string made = TestDiskEntry(base, "uuid");
  EXPECT_TRUE(DivuVov_IsValidUUIDText(made.c_str()));
  EXPECT_NE(made, given);
  /* A broken one is replaced even without replace. */
  Set(base, "uuid", "not a uuid");
  EXPECT_EQ(Code(DivuVov_SetUUID(base.c_str(), given.c_str(), false)), DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDiskEntry(base, "uuid"), given);

  // An empty text, one that is too short and one with a non-hex digit are refused even with
  // replace set, and the stored uuid survives.
  for (const char *bad : {"", "60 00 C2 91", "zz 00 C2 91 23 45 67 89-ab cd ef 01 23 45 67 89"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Code(DivuVov_SetUUID(base.c_str(), bad, true)), DIVUVOV_INVAL);
    EXPECT_EQ(TestDiskEntry(base, "uuid"), given);
  }
  std::string child = dir_ / "child.plax";
  ASSERT_EQ(Code(TestCreateChild(base, child)), DIVUVOV_SUCCESS);
  std::string native = Make("native.plax");
  MakeNativeChild(native, base, 1);
  // Both kinds of child are refused, the redo-log child and the native one. The entry is compared
  // with its earlier state, so the check holds whether or not a child has a uuid of its own.
  for (const std::string &notBase : {child, native}) {
    std::string before = TestDiskEntry(notBase, "uuid");
    EXPECT_EQ(Code(DivuVov_SetUUID(notBase.c_str(), given.c_str(), true)), DIVUVOV_INVAL);
    EXPECT_EQ(TestDiskEntry(notBase, "uuid"), before);
  }
}

/*
 * The combine forms.
 */

TEST_F(DiskNativeParent, CombineFormsMoveTheDataDownOrUp) {
  struct Case {
    // Names the disk that receives the data: the base for three of the forms, the top link for
    // CombineEx2.
    const char *name;
    bool intoBase;
  } cases[] = {
      {"Combine", true}, {"CombineAsync", true}, {"CombineEx", true}, {"CombineEx2", false}};
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    std::string base = dir / "base.plax";
    std::string top = dir / "top.plax";
    ASSERT_EQ(Code(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
              DIVUVOV_SUCCESS);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(base.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string low = PatternBytes(3, kCapacity * 512);
    ASSERT_EQ(Code(DivuVov_Write(handle, 0, kCapacity, low.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
    ASSERT_EQ(Code(TestCreateChild(base, top)), DIVUVOV_SUCCESS);
    ASSERT_EQ(
        Code(DivuVov_Open(top.c_str(), OPEN_PARENT | OPEN_PARENTS_WRITABLE, nullptr, &handle)),
        DIVUVOV_SUCCESS);
    std::string high = PatternBytes(9, 100 * 512);
    ASSERT_EQ(Code(DivuVov_Write(handle, 500, 100, high.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    std::string expected = low;
    // The chain's view is the base's pattern with bytes 256000 to 307199 (sectors 500 to 599)
    // replaced by what was written to the top.
    expected.replace(500 * 512, high.size(), high);

    struct Done {
      bool called = false;
      DivuVovError result = 0;
    } done;
    auto completion = [](void *data, DivuVovError error) {
      static_cast<Done *>(data)->called = true;
      static_cast<Done *>(data)->result = error;
    };
    DivuVovError error = 0;
    std::string name = test.name;
    if (name == "Combine") {
      error = DivuVov_Combine(handle, 0, 2, nullptr, nullptr);
    } else if (name == "CombineAsync") {
      error =
          DivuVov_CombineAsync(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, completion, &done);
    } else if (name == "CombineEx") {
      error = DivuVov_CombineEx(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, completion, &done,
                                false);
    } else {
      error =
          DivuVov_CombineEx2(handle, 0, 2, nullptr, nullptr, nullptr, nullptr, completion, &done);
    }
    // Combine returns its result directly. The other forms answer DIVUVOV_ASYNC and deliver it
    // through the completion, which must have run once the flush returns; its result then takes
    // the place of the answer.
    if (name != "Combine") {
      EXPECT_EQ(Code(error), DIVUVOV_ASYNC);
      DivuVov_Flush(handle);
      EXPECT_TRUE(done.called);
      error = done.result;
    }
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
    const std::string &target = test.intoBase ? base : top;
    // Opened without OPEN_PARENT after the chain is closed, so data that had stayed in the other
    // link would be missing from what is read.
    ASSERT_EQ(Code(DivuVov_Open(target.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string bytes(kCapacity * 512, '\0');
    ASSERT_EQ(Code(DivuVov_Read(handle, 0, kCapacity, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
    EXPECT_TRUE(bytes == expected) << "the target alone holds the chain's data";
  }
}

}  // namespace
