/*
 * Checks the numbers and names that threads get, the nesting count for signals, and the choice of
 * a fence for atomic operations. Thread numbers are shared by the whole process, so those tests
 * run in child processes and report through the exit code. Names, signal counts and prepared
 * records belong to one thread, so those tests use a short-lived thread and leave the main one
 * alone. The fence rule is first tried as a plain function over a table of processors, then
 * through the global that the initializer sets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vthreadBase.h"

/* The fence decision, apart from the processor this runs on. */
bool AtomicFenceForProcessor(uint32_t highestLeaf, const char *vendor, uint32_t signature);

namespace {

uint32_t NumberOfNewThread() {
  uint32_t number = 0;
  // The join makes the write to number visible before it is read, and it means the thread has
  // exited, so its number is free again on return.
  std::thread([&] { number = VThreadBase_CurrentId(); }).join();
  return number;
}

/* Thread numbers are process state: each case runs in a fresh process of its own. */
class VThreadBaseNumbers : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program anew for the child. A plain fork would inherit
  // the numbers already given out in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VThreadBaseNumbers, FirstThreadIsThreeAndNamedAfterIt) {
  EXPECT_EXIT(
      {
        bool ok = VThreadBase_CurrentId() == 3 &&
                  strcmp(VThreadBase_CurrentName(), "vthread-3") == 0 &&
                  VThreadBase_CurrentId() == 3 && NumberOfNewThread() == 4;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VThreadBaseNumbers, LowestFreeNumberIsReusedAfterAThreadExits) {
  EXPECT_EXIT(
      {
        std::string trace;
        trace += std::to_string(NumberOfNewThread()) + " ";      // 3, freed when it exits
        trace += std::to_string(NumberOfNewThread()) + " ";      // 3 again
        trace += std::to_string(VThreadBase_CurrentId()) + " ";  // main thread: 3
        // With 3 held by the main thread, new threads take 4 each time.
        trace += std::to_string(NumberOfNewThread()) + " ";
        trace += std::to_string(NumberOfNewThread()) + " ";
        // Two threads alive at once get different numbers.
        uint32_t a = 0;
        uint32_t b = 0;
        std::thread first([&] {
          // The main thread holds 3, so this thread gets 4. It is still alive while the inner one
          // asks, which therefore gets 5.
          a = VThreadBase_CurrentId();
          b = NumberOfNewThread();
        });
        first.join();
        trace += std::to_string(a) + " " + std::to_string(b);
        fprintf(stderr, "%s\n", trace.c_str());
        exit(trace == "3 3 3 4 4 4 5" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread gives up 3, the new thread takes it and frees it by exiting, and the main thread
// then gets 3 again when it asks.
TEST_F(VThreadBaseNumbers, ForgetSelfFreesTheNumber) {
  EXPECT_EXIT(
      {
        uint32_t before = VThreadBase_CurrentId();
        VThreadBase_ForgetSelf();
        uint32_t other = NumberOfNewThread();
        uint32_t after = VThreadBase_CurrentId();
        exit(before == 3 && other == 3 && after == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VThreadBase, NameKeepsAtMostThirtyOneBytes) {
  std::thread([] {
    // The name has 40 bytes. The first 31 are kept, and the shorter name set next leaves no rest
    // of it behind.
    VThreadBase_SetName("0123456789012345678901234567890123456789");
    EXPECT_STREQ(VThreadBase_CurrentName(), "0123456789012345678901234567890");
    VThreadBase_SetName("short");
    EXPECT_STREQ(VThreadBase_CurrentName(), "short");
  }).join();
}

TEST(VThreadBase, SignalNestingCounts) {
  std::thread([] {
    EXPECT_FALSE(VThreadBase_IsInSignal());
    VThreadBase_SetIsInSignal(0, true);
    VThreadBase_SetIsInSignal(0, true);
    // Two entries and one exit leave a depth of 1, so the thread still counts as being in a
    // signal.
    VThreadBase_SetIsInSignal(0, false);
    EXPECT_TRUE(VThreadBase_IsInSignal());
    VThreadBase_SetIsInSignal(0, false);
    EXPECT_FALSE(VThreadBase_IsInSignal());
  }).join();
}

TEST(VThreadBase, InitWithRecordRefusesASecondRecord) {
  std::thread([] {
    VThreadRecord *record = static_cast<VThreadRecord *>(calloc(1, sizeof(VThreadRecord)));
    record->number = 1000;
    strcpy(record->name, "prepared");
    ASSERT_TRUE(VThreadBase_InitWithRecord(record));
    EXPECT_EQ(VThreadBase_CurrentId(), 1000u);
    EXPECT_STREQ(VThreadBase_CurrentName(), "prepared");
    VThreadRecord other = {};
    // The refused record lives on the stack and dies with this function; the name must still be
    // the first record's.
    EXPECT_FALSE(VThreadBase_InitWithRecord(&other));
    EXPECT_STREQ(VThreadBase_CurrentName(), "prepared");
  }).join();
}

struct FenceCase {
  // Becomes the end of the test's name, so it has to be unique and made of letters and digits.
  const char *label;
  const char *vendor;
  uint32_t highestLeaf;
  // The base family is in bits 8 to 11 and the extended family in bits 20 to 27. The model joins
  // bits 16 to 19 with bits 4 to 7: 0x00030FF0 gives family F and model 0x3F.
  uint32_t signature;  // CPUID leaf 1, EAX
  bool useFence;
};

class AtomicFence : public ::testing::TestWithParam<FenceCase> {};

TEST_P(AtomicFence, OnlyEarlyAmdFamilyFNeedsIt) {
  const FenceCase &c = GetParam();
  EXPECT_EQ(AtomicFenceForProcessor(c.highestLeaf, c.vendor, c.signature), c.useFence);
}

INSTANTIATE_TEST_SUITE_P(
    Processors, AtomicFence,
    ::testing::Values(
        FenceCase{"AmdModel3F", "AuthenticAMD", 1, 0x00030FF0, true},   // family F, model 0x3F
        FenceCase{"AmdModel05", "AuthenticAMD", 1, 0x00000F50, true},   // family F, model 0x05
        FenceCase{"AmdModel40", "AuthenticAMD", 1, 0x00040F00, false},  // model 0x40
        FenceCase{"AmdExtendedFamily1", "AuthenticAMD", 1, 0x00100F20, false},  // extended family 1
        FenceCase{"AmdFamilyE", "AuthenticAMD", 1, 0x00000E50, false},          // family E
        FenceCase{"AmdNoLeaf1", "AuthenticAMD", 0, 0x00030FF0, false},          // no leaf 1
        FenceCase{"Intel", "GenuineIntel", 1, 0x00030FF0, false}),
    [](const ::testing::TestParamInfo<FenceCase> &info) { return std::string(info.param.label); });

TEST(AtomicFenceInit, ChoiceIsMadeOnceAndStable) {
  Atomic_InitFence();
  EXPECT_EQ(atomicFenceInitialized, 1);
  uint8_t first = AtomicUseFence;
  Atomic_InitFence();
  EXPECT_EQ(AtomicUseFence, first);
}

}  // namespace
