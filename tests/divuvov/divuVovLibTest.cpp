/*
 * The disk library's state: counted init and exit, the handle list, the zero buffer, the last
 * failed file, plugin loading, and the create types.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "fileIO.h"

namespace {

// The made-up addresses are distinct, 16-byte aligned and non-null for n of 1 or more: 3 gives
// 0x30. Nothing lives there, so they suit just the calls that add, find or remove a list entry,
// and a test must take its own off the list before the last DivuVov_Exit.
DiskHandle *FakeHandle(uintptr_t n) {
  return reinterpret_cast<DiskHandle *>(n * 16);
}

struct FreeString {
  void operator()(char *text) const { free(text); }
};
using String = std::unique_ptr<char, FreeString>;

// Takes ownership: text must come from malloc and is freed on return, so the caller may not use it
// again. NULL becomes "<null>", which lets a missing result be compared like any other string.
std::string Text(char *text) {
  String owned(text);
  return owned == nullptr ? std::string("<null>") : std::string(owned.get());
}

TEST(DivuVovLib, NestedInitNeedsAsManyExits) {
  // An unbalanced init left by an earlier test in the process would shift the count here, so stop
  // before relying on it.
  ASSERT_FALSE(DivuVovIsInitialized());
  ASSERT_TRUE(DivuVov_Init());
  ASSERT_TRUE(DivuVov_Init());
  DivuVovHandleListAdd(FakeHandle(1));

  // Two inits less one exit leave a count of 1, so the list and the zero buffer must both still be
  // there.
  DivuVov_Exit();
  EXPECT_TRUE(DivuVovIsInitialized());
  EXPECT_TRUE(DivuVovHandleIsValid(FakeHandle(1))) << "only the last exit closes disks";
  EXPECT_NE(DivuVovGetZeroBuffer(), nullptr);
  /* The last exit closes what is on the list, which a made-up handle cannot stand; the disk
   * tests show that with real disks. */
  DivuVovHandleListRemove(FakeHandle(1));

  DivuVov_Exit();
  EXPECT_FALSE(DivuVovIsInitialized());
  EXPECT_EQ(DivuVovGetZeroBuffer(), nullptr);
}

// The stray exit arrives with the count at zero and must leave it there. The init and exit that
// follow show that one init is still enough afterwards.
TEST(DivuVovLib, ExitWithoutInitWarnsAndChangesNothing) {
  LogCapture log;
  DivuVov_Exit();
  EXPECT_TRUE(log.Saw("DivuVov_Exit called on uninitialized VovaDur\n"));
  EXPECT_FALSE(DivuVovIsInitialized());
  ASSERT_TRUE(DivuVov_Init());
  DivuVov_Exit();
}

TEST(DivuVovLib, InitResetsTheOptionsAndSetsTheOpenWords) {
  // The options are a global block. Writing 7 first makes the 128 below proof that init overwrote
  // the field, not that it was untouched.
  divuVovMiscOptions.flatZeroChunkSectors = 7;
  ASSERT_TRUE(DivuVov_Init());
  EXPECT_EQ(divuVovMiscOptions.flatZeroChunkSectors, 128u);
  // Options 57 to 60 lie beyond DIVUVOV_MISC_OPTIONS_COPIED_SIZE, which ends where option 57
  // begins, so they are checked apart from the field reset above.
  EXPECT_EQ(divuVovMiscOptions.openParam57, 256u);
  EXPECT_EQ(divuVovMiscOptions.openParam58, 300u);
  EXPECT_EQ(divuVovMiscOptions.openParam59, 1u);
  EXPECT_EQ(divuVovMiscOptions.openParam60, 1u);
  // The shrink lock lives from init to the last exit; a caller that fetches it outside that span
  // gets NULL.
  EXPECT_NE(DivuVovGetShrinkLock(), nullptr);
  DivuVov_Exit();
  EXPECT_EQ(DivuVovGetShrinkLock(), nullptr);
}

TEST(DivuVovLib, ZeroBufferHoldsTwoMegabytesOfZeros) {
  ASSERT_TRUE(DivuVov_Init());
  const auto *zeros = static_cast<const uint8_t *>(DivuVovGetZeroBuffer());
  ASSERT_NE(zeros, nullptr);
  size_t nonZero = 0;
  for (size_t i = 0; i < DIVUVOV_ZERO_BUFFER_SIZE; i++) {
    // Counting the bad bytes and checking once gives a single failure message instead of one for
    // each of two million bytes.
    nonZero += zeros[i] != 0 ? 1 : 0;
  }
  EXPECT_EQ(nonZero, 0u);
  DivuVov_Exit();
}

// The threadsafe style runs the test binary again for the dying statement, so init happens in that
// child and the parent process stays uninitialised. The volatile access keeps the compiler from
// dropping a store whose value is not read. A memory fault prints no text of its own to match,
// hence the empty pattern.
TEST(DivuVovLibDeathTest, ZeroBufferIsReadOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DivuVov_Init();
        auto *zeros = const_cast<volatile uint8_t *>(
            static_cast<const volatile uint8_t *>(DivuVovGetZeroBuffer()));
        zeros[4096] = 1;
      },
      "");
}

TEST(DivuVovLib, HandleListIsNewestFirstAndRemovesAnyMember) {
  ASSERT_TRUE(DivuVov_Init());
  EXPECT_FALSE(DivuVovHandleIsValid(nullptr));
  for (uintptr_t n = 1; n <= 3; n++) {
    DivuVovHandleListAdd(FakeHandle(n));
  }
  EXPECT_FALSE(DivuVovHandleIsValid(FakeHandle(4)));
  // With 1, 2 and 3 on the list, this takes one from the middle, then 1 from an end, then 3 as the
  // sole member: the three cases in which unlinking differs.
  DivuVovHandleListRemove(FakeHandle(2));
  EXPECT_TRUE(DivuVovHandleIsValid(FakeHandle(1)));
  EXPECT_FALSE(DivuVovHandleIsValid(FakeHandle(2)));
  EXPECT_TRUE(DivuVovHandleIsValid(FakeHandle(3)));
  DivuVovHandleListRemove(FakeHandle(1));
  DivuVovHandleListRemove(FakeHandle(3));
  EXPECT_FALSE(DivuVovHandleIsValid(FakeHandle(1)));
  EXPECT_FALSE(DivuVovHandleIsValid(FakeHandle(3)));
  DivuVov_Exit();
}

// Removal demands membership: an unknown handle stops the process instead of being ignored. The
// pattern names the source file, so a plain crash elsewhere would not pass for the panic.
TEST(DivuVovLibDeathTest, RemovingAHandleNotOnTheListPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DivuVov_Init();
        DivuVovHandleListRemove(FakeHandle(9));
      },
      "NOT_REACHED lib/divuvov/divuVovLib");
}

// Both counters are compared with their own earlier reading, so the test holds whatever ran before
// it in the process.
TEST(DivuVovLib, RequestIdsCountUpFromOne) {
  uint32_t first = DivuVovNextRequestId();
  EXPECT_EQ(DivuVovNextRequestId(), first + 1);
  uint32_t completions = DivuVovGetCompletionCount();
  DivuVovCountCompletion();
  EXPECT_EQ(DivuVovGetCompletionCount(), completions + 1);
}

TEST(DivuVovLib, LastFailedFileIsACopyAndExitClearsIt) {
  ASSERT_TRUE(DivuVov_Init());
  EXPECT_EQ(Text(DivuVov_GetLastFailedFile()), "<null>");
  std::string path = "/disks/one.plax";
  DivuVov_SetLastFailedFile(path.c_str());
  // The caller's buffer now reads "/Xisks/one.plax". The getter must still return the old text,
  // which shows that the setter copied it.
  path[1] = 'X';
  EXPECT_EQ(Text(DivuVov_GetLastFailedFile()), "/disks/one.plax");
  DivuVov_SetLastFailedFile("/disks/two.plax");
  EXPECT_EQ(Text(DivuVov_GetLastFailedFile()), "/disks/two.plax");
  DivuVov_SetLastFailedFile(nullptr);
  EXPECT_EQ(Text(DivuVov_GetLastFailedFile()), "<null>");
  DivuVov_SetLastFailedFile("/disks/three.plax");
  DivuVov_Exit();
  // The getter may be called after the last exit and then reports no file.
  EXPECT_EQ(Text(DivuVov_GetLastFailedFile()), "<null>");
}

TEST(DivuVovLib, LoadPluginsTakesNoNullAndAcceptsAnEmptyDirectory) {
  ASSERT_TRUE(DivuVov_Init());
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_LoadPlugins(nullptr)), DIVUVOV_INVAL);
  TempDir directory;
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_LoadPlugins(directory.path().c_str())));
  WritePatternFile(directory / "notAPlugin.txt", 100);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_LoadPlugins(directory.path().c_str())));
  // A path that does not exist counts as nothing to load, not as an error; of these calls just the
  // NULL path fails.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_LoadPlugins((directory / "missing.so").c_str())));
  EXPECT_EQ(Text(DivuVov_GetTransportModes()), "file:nbdssl:nbd");
  DivuVov_Exit();
}

/*
 * Create types.
 */

TEST(DivuVovCreateType, NamesByNumber) {
  // Numbers 15 and 18 lie inside the range 1 to 26 and still have no name, so a NULL name does not
  // by itself mean that a number is out of range.
  EXPECT_EQ(Text(DivuVov_CreateTypeName(0)), "<null>");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(1)), "custom");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(2)), "monolithicSparse");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(15)), "<null>");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(17)), "zeltPassthroughRawDeviceMap");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(18)), "<null>");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(22)), "streamOptimized");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(26)), "seSparse");
  EXPECT_EQ(Text(DivuVov_CreateTypeName(27)), "<null>");
  EXPECT_EQ(Text(DivuVov_CreateTypeNameUnchecked(8)), "twoGbMaxExtentFlat");
  EXPECT_EQ(Text(DivuVov_CreateTypeNameUnchecked(1000)), "<null>");
}

TEST(DivuVovCreateType, AttributesFollowTheTable) {
  EXPECT_TRUE(DivuVov_IsSparseCreateType(DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE));
  EXPECT_TRUE(DivuVov_IsSparseCreateType(DIVUVOV_CREATETYPE_STREAM_OPTIMIZED));
  EXPECT_FALSE(DivuVov_IsSparseCreateType(DIVUVOV_CREATETYPE_MONOLITHIC_FLAT));
  EXPECT_FALSE(DivuVov_IsSparseCreateType(DIVUVOV_CREATETYPE_PARALLELS));
  EXPECT_FALSE(DivuVov_IsSparseCreateType(27));
  EXPECT_TRUE(DivuVov_CreateTypeHasAttribute(6, DIVUVOV_CTA_RAW_DEVICE));
  EXPECT_TRUE(DivuVov_CreateTypeHasAttribute(6, DIVUVOV_CTA_LEGACY));
  EXPECT_FALSE(DivuVov_CreateTypeHasAttribute(17, DIVUVOV_CTA_PARENT));
  EXPECT_TRUE(DivuVov_CreateTypeHasAttribute(1, DIVUVOV_CTA_DIGEST));
  // Attribute numbers 0 and 19 get a plain false, as does create type 27 above; a caller cannot
  // tell this from an attribute the type lacks.
  EXPECT_FALSE(DivuVov_CreateTypeHasAttribute(1, 0));
  EXPECT_FALSE(DivuVov_CreateTypeHasAttribute(1, 19));
  // Every named type may be a parent except the passthrough and raw cluster maps.
  for (uint32_t type = 1; type <= 26; type++) {
    bool expected = type != 17 && type != 18 && type != 19;
    EXPECT_EQ(DivuVov_CreateTypeHasAttribute(type, DIVUVOV_CTA_PARENT), expected) << type;
  }
}

TEST(DivuVovCreateType, KindsAllowTheirTypes) {
  LogCapture log;
  EXPECT_FALSE(DivuVov_CreateTypeAllowsKind(0, 1));
  EXPECT_FALSE(DivuVov_CreateTypeAllowsKind(27, 1));
  EXPECT_EQ(log.Count("DIVUVOV-LIB   : Invalid create type (27)\n"), 1u);
  for (uint32_t type = 1; type <= 26; type++) {
    EXPECT_TRUE(DivuVov_CreateTypeAllowsKind(type, 1)) << type;
    EXPECT_EQ(DivuVov_CreateTypeAllowsKind(type, 2), type == 3 || type == 8) << type;
    bool clusterKind = type == 11 || type == 12 || type == 25 || type == 26;
    EXPECT_EQ(DivuVov_CreateTypeAllowsKind(type, 3), clusterKind) << type;
    EXPECT_EQ(DivuVov_CreateTypeAllowsKind(type, 4), clusterKind) << type;
    EXPECT_FALSE(DivuVov_CreateTypeAllowsKind(type, 5)) << type;
  }
}

// Pairing is directional: type 2 may sit over 3, but 3 may not sit over 2. Both orders need a row
// when a rule changes.
TEST(DivuVovCreateType, ChildAndParentPairing) {
  struct Case {
    uint32_t child;
    uint32_t parent;
    bool allowed;
  } cases[] = {
      {26, 11, true}, {26, 26, true}, {26, 16, true}, {26, 2, false}, {25, 25, true},
      {25, 2, false}, {2, 26, false}, {2, 25, false}, {2, 11, true},  {2, 3, true},
      {3, 2, false},  {7, 8, true},   {22, 2, true},  {4, 5, true},   {1, 2, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_ChildTypeAllowed(c.child, c.parent), c.allowed)
        << c.child << " over " << c.parent;
  }
  // The four calls cover type 25 on both sides, as child alone, as parent alone and on neither.
  // The pair passes when both or neither are 25.
  EXPECT_TRUE(DivuVov_PvfsPairAllowed(25, 25));
  EXPECT_FALSE(DivuVov_PvfsPairAllowed(25, 2));
  EXPECT_FALSE(DivuVov_PvfsPairAllowed(2, 25));
  EXPECT_TRUE(DivuVov_PvfsPairAllowed(2, 3));
}

TEST(DivuVovCreateType, OpenFlagsBecomeStorageFlags) {
  ASSERT_TRUE(DivuVov_Init());
  // OPEN_RDONLY adds no storage flag, while its absence adds write access. The later cases include
  // it so that each result shows the one flag under test.
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY), 0u);
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(0), FILEIO_OPEN_ACCESS_WRITE);
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY | 0x20), FILEIO_OPEN_SYNC);
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY | OPEN_DIRECT), FILEIO_OPEN_UNBUFFERED);
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY | 0x40000), 0x8000u);
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY | OPEN_LOCK), FILEIO_OPEN_LOCKED);
  // Locking needs both the open flag and this option; with the option at 0, OPEN_LOCK is dropped
  // without an error.
  divuVovMiscOptions.objLibLocking = 0;
  EXPECT_EQ(DivuVov_OpenFlagsToObjLib(OPEN_RDONLY | OPEN_LOCK), 0u);
  DivuVov_Exit();
  // The cleared option sits in global state, so the defaults are put back for whatever runs next
  // in this process.
  memcpy(&divuVovMiscOptions, &defaultDivuVovMiscOptions, sizeof divuVovMiscOptions);
}

}  // namespace
