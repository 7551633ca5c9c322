/*
 * The disk-level check and repair: what the extents find reaches the caller's check record
 * through the chain and its links, the repair goes back to the extents that found something,
 * and the open that repairs decides by that record.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "diskChainTestSupport.h"

namespace {

/* What the fake kind's check finds in a disk, by file name. */
struct Damage {
  // Decides both what CheckingCheck reports and whether CheckingOpen lets the extent be used for
  // I/O. A successful repair clears it.
  bool found = false;
  bool unrepairable = false;
  // Travels to the caller as thirdFlag in the check record.
  bool repairNeeded = true;
  int checks = 0;
  int repairs = 0;
};

std::map<std::string, Damage> &Damages() {
  static std::map<std::string, Damage> damages;
  return damages;
}

Damage &DamageOf(Extent *extent) {
  // Looking up a name that no test has set creates an entry with the defaults, which stands for an
  // undamaged extent with zero counts.
  return Damages()[*AsFake(extent)->name];
}

DivuVovError CheckingOpen(const ExtentLineInfo *info, const char *line, const char *directory,
                          size_t extraBytes, CryptoSectorKey *key, Extent **extent);

DivuVovError CheckingCheck(Extent *extent, DivuVovCheckInfo *summary, void **result) {
  Damage &damage = DamageOf(extent);
  damage.checks++;
  if (!damage.found) {
    return 0;
  }
  summary->errorsFound = true;
  // The flags are merged with OR because the record belongs to the whole disk: one extent must not
  // wipe out what another has found.
  summary->unrepairable |= damage.unrepairable;
  summary->thirdFlag |= damage.repairNeeded;
  summary->counters[0]++;
  *result = new std::string(*AsFake(extent)->name);
  // Finding damage is not a failure of the check. The findings travel in the summary, and the
  // result handed out is what the repair and the free function later receive.
  return 0;
}

DivuVovError CheckingRepair(Extent *extent, void *result) {
  // The result holds the name of the extent that produced it, so a repair sent to the wrong
  // extent, or given another extent's result, fails here.
  EXPECT_EQ(*static_cast<std::string *>(result), *AsFake(extent)->name);
  Damage &damage = DamageOf(extent);
  damage.repairs++;
  if (damage.unrepairable) {
    // The call has been counted by now, so a test that expects zero repairs also proves that the
    // extent was never asked.
    return DivuVov_MakeError(DIVUVOV_NEEDSREPAIR, 0, 0);
  }
  damage.found = false;
  return 0;
}

void CheckingFree(void *result) {
  delete static_cast<std::string *>(result);
}

// Starts as a copy of the whole fake table, so I/O and all other operations stay those of the fake
// kind and only the ones set here differ.
const ExtentInterface checkingExtentInterface = [] {
  ExtentInterface kind = fakeExtentInterface;
  kind.name = "checking";
  kind.open = CheckingOpen;
  kind.check = CheckingCheck;
  kind.repair = CheckingRepair;
  kind.freeCheckResult = CheckingFree;
  return kind;
}();

/* Like the sparse kind, a damaged extent refuses an open for I/O until it is repaired. */
DivuVovError CheckingOpen(const ExtentLineInfo *info, const char *line, const char *directory,
                          size_t extraBytes, CryptoSectorKey *key, Extent **extent) {
  // FakeOpen ties the extent to its own table. The pointer is switched afterwards, since check,
  // repair and free calls would otherwise reach the stubs.
  DivuVovError error = FakeOpen(info, line, directory, extraBytes, key, extent);
  if (error != 0) {
    return error;
  }
  (*extent)->interface = &checkingExtentInterface;
  // An open without I/O gets through even when the extent is damaged, which leaves a way in for
  // checking and repairing it.
  if ((info->openFlags & OPEN_NOIO) == 0 && DamageOf(*extent).found) {
    FakeClose(*extent);
    *extent = nullptr;
    return DivuVov_MakeError(DIVUVOV_NEEDSREPAIR, 0, 0);
  }
  return 0;
}

/* A child "child.bin" over a base "base.bin", both served by the checking kind. */
class DiskCheckTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    // Must follow the base class's SetUp, which puts the plain fake kind under the same type
    // number.
    ExtentInterfaceSetForType(0, &checkingExtentInterface);
    Disk("base.bin", 64, 0);
    // Code 1 leaves each sector of the child to its parent, while the base holds all of its own
    // sectors. The child's parentCID, 0x1234, matches the CID of the base.
    Disk("child.bin", 64, 1);
    WriteText(dir_ / "base.plax", DescriptorText(0x1234, 0xFFFFFFFF, "", {{"RW", 64, "base.bin"}}));
    WriteText(dir_ / "child.plax",
              DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 64, "child.bin"}}));
    child_ = dir_ / "child.plax";
  }
  void TearDown() override {
    // The map is static and outlives the fixture, so damage and counts would otherwise leak into
    // the next test.
    Damages().clear();
    ChainTest::TearDown();
  }

  // The caller frees the record with DivuVov_FreeCheckInfo, after any repair that needs it.
  DivuVovCheckInfo *Check() {
    DivuVovCheckInfo *info = nullptr;
    DivuVovError error = DivuVov_Check(child_.c_str(), nullptr, &info);
    EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    return info;
  }

  std::string child_;
};

// The check opens the disk itself, without its parents.
TEST_F(DiskCheckTest, CleanDiskChecksClean) {
  // The base is damaged on purpose: a check that went on to the parent would report errors and
  // count a check there.
  Damages()["base.bin"].found = true;
  DivuVovCheckInfo *info = Check();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->errorsFound);
  EXPECT_EQ(info->list, nullptr);
  EXPECT_EQ(Damages()["child.bin"].checks, 1);
  EXPECT_EQ(Damages()["base.bin"].checks, 0);
  // Repairing from a record without findings succeeds and touches no extent, as the repair count
  // below shows.
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Repair(child_.c_str(), nullptr, info)));
  DivuVov_FreeCheckInfo(info);
  EXPECT_EQ(Damages()["child.bin"].repairs, 0);
}

TEST_F(DiskCheckTest, FindingsReachTheRecordAndTheRepairReachesTheirExtent) {
  Damages()["child.bin"].found = true;
  DivuVovCheckInfo *info = Check();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->errorsFound);
  EXPECT_FALSE(info->unrepairable);
  EXPECT_TRUE(info->thirdFlag);
  EXPECT_EQ(info->counters[0], 1u);
  ASSERT_NE(info->list, nullptr);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Repair(child_.c_str(), nullptr, info)));
  DivuVov_FreeCheckInfo(info);
  EXPECT_EQ(Damages()["child.bin"].repairs, 1);

  // The repair cleared the damage in the extent, so a second check has to come back with no
  // errors.
  info = Check();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->errorsFound);
  DivuVov_FreeCheckInfo(info);
}

TEST_F(DiskCheckTest, UnrepairableFindingsAreNotRepaired) {
  Damages()["child.bin"].found = true;
  Damages()["child.bin"].unrepairable = true;
  DivuVovCheckInfo *info = Check();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->unrepairable);
  LogCapture log;
  // The refusal comes from the disk level with INVAL. Had the extent been asked, it would have
  // answered NEEDSREPAIR and counted a repair.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Repair(child_.c_str(), nullptr, info)), DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("Can't repair unrepairable disk"));
  EXPECT_EQ(Damages()["child.bin"].repairs, 0);
  DivuVov_FreeCheckInfo(info);
}

TEST_F(DiskCheckTest, OpenRepairsOnlyWhenForced) {
  Damages()["child.bin"].found = true;
  DiskHandle *handle = nullptr;
  {
    // This capture ends with the block, so the messages of the refused opens are kept apart from
    // those of the forced repair.
    LogCapture log;
    EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(child_.c_str(), OPEN_PARENT, nullptr, &handle)),
              DIVUVOV_NEEDSREPAIR);
    // Asking for a check alone does not permit a repair: the open is still refused and the repair
    // count stays at zero.
    EXPECT_EQ(
        DivuVov_ErrorCode(DivuVov_Open(child_.c_str(), OPEN_PARENT | OPEN_CHECK, nullptr, &handle)),
        DIVUVOV_NEEDSREPAIR);
    EXPECT_TRUE(log.Saw("needs repair. Either restore from the backup copy"));
    EXPECT_EQ(Damages()["child.bin"].repairs, 0);
  }
  LogCapture log;
  ASSERT_TRUE(DivuVov_IsSuccess(
      DivuVov_Open(child_.c_str(), OPEN_PARENT | OPEN_FORCE_REPAIR, nullptr, &handle)));
  EXPECT_TRUE(log.Saw("Attempting to repair the disk"));
  EXPECT_EQ(Damages()["child.bin"].repairs, 1);
  EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
}

TEST_F(DiskCheckTest, OpenGivesUpOnUnrepairableDisks) {
  Damages()["child.bin"].found = true;
  Damages()["child.bin"].unrepairable = true;
  DiskHandle *handle = nullptr;
  LogCapture log;
  EXPECT_EQ(DivuVov_ErrorCode(
                DivuVov_Open(child_.c_str(), OPEN_PARENT | OPEN_FORCE_REPAIR, nullptr, &handle)),
            DIVUVOV_NEEDSREPAIR);
  EXPECT_TRUE(log.Saw("has one or more internal errors that cannot be fixed"));
  // The open gives up on the strength of the check record, before any repair is tried, even though
  // repair was forced.
  EXPECT_EQ(Damages()["child.bin"].repairs, 0);
}

}  // namespace
