/*
 * Checks how a growable byte buffer enlarges its allocation, refuses an impossible append and
 * gives up its memory, then checks the allocation helpers. Growth is table-driven: each case fills
 * a buffer exactly, appends past the end and compares the new allocation. The out-of-memory tests
 * expect the process to exit, so they run as death tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "growBuf.h"
#include "util.h"

// Allocation failures must reach the checked allocators instead of stopping the sanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct GrowthCase {
  uint32_t allocated;  // allocation before the append (0: empty buffer)
  uint32_t needed;     // length the append needs
  uint32_t expected;   // allocation after it
};

class GrowBufGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowBufGrowth, FollowsTheGrowthRule) {
  const GrowthCase &c = GetParam();
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  if (c.allocated != 0) {
    ASSERT_TRUE(GrowBuf_Resize(&buffer, c.allocated));
    // Marks the whole allocation as used, so the append finds no spare room and has to grow.
    buffer.length = c.allocated;
  }
  std::vector<uint8_t> bytes(c.needed - buffer.length, 0x5a);
  ASSERT_TRUE(GrowBuf_Append(&buffer, bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(buffer.allocated, c.expected);
  EXPECT_EQ(buffer.length, c.needed);
  // For the cases that grow to exactly the needed size, this is the last allocated byte.
  EXPECT_EQ(buffer.data[c.needed - 1], 0x5a);
  GrowBuf_Destroy(&buffer);
}

// An empty buffer gets at least 1024 bytes. After that the allocation doubles if this is enough
// (1024 to 2048 for 1025), otherwise it becomes exactly what is needed (5000).
INSTANTIATE_TEST_SUITE_P(Boundaries, GrowBufGrowth,
                         ::testing::Values(GrowthCase{0, 1, 1024}, GrowthCase{0, 3000, 3000},
                                           GrowthCase{1024, 1025, 2048},
                                           GrowthCase{2048, 2049, 4096},
                                           GrowthCase{131072, 131073, 262144},
                                           GrowthCase{262144, 262145, 524288},
                                           GrowthCase{1024, 5000, 5000}));

TEST(GrowBuf, AppendOfNothingAndOverflowLeaveTheBufferAlone) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  EXPECT_TRUE(GrowBuf_Append(&buffer, nullptr, 0));
  EXPECT_EQ(buffer.data, nullptr);
  ASSERT_TRUE(GrowBuf_Append(&buffer, "abcde", 5));
  uint8_t *data = buffer.data;
  // 5 + (2^32 - 3) wraps to 2 in 32 bits, which would seem to fit. The refusal must come before
  // any copying, since the source holds only two bytes.
  EXPECT_FALSE(GrowBuf_Append(&buffer, "x", UINT32_MAX - 2));
  EXPECT_EQ(buffer.data, data);
  EXPECT_EQ(buffer.length, 5u);
  // Ownership passes to the caller, who frees the block. The length stays at 5, so the size of the
  // detached data can still be read afterwards.
  void *detached = GrowBuf_Detach(&buffer);
  EXPECT_EQ(detached, data);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.allocated, 0u);
  EXPECT_EQ(buffer.length, 5u);
  free(detached);
}

TEST(CheckedAllocation, EmptyRequestsAndNullStrings) {
  EXPECT_EQ(Util_SafeStrdup(nullptr), nullptr);
  EXPECT_EQ(Util_SafeStrndup(nullptr, 4), nullptr);
  char *cut = Util_SafeStrndup("abcdef", 3);
  EXPECT_STREQ(cut, "abc");
  free(cut);
  // The count is an upper limit: the copy ends at the source's NUL.
  char *whole = Util_SafeStrndup("abcdef", 10);
  EXPECT_STREQ(whole, "abcdef");
  free(whole);
  // A request for zero bytes must return instead of panicking.
  free(Util_SafeMalloc(0));
}

TEST(CheckedAllocationDeathTest, OutOfMemoryPanicsNamingTheCaller) {
  // Bug number -1 leaves out the "Bug number" part, so the newline follows the line number
  // directly. Half the address space is a request that cannot be met.
  EXPECT_EXIT(Util_CheckedMalloc(-1, SIZE_MAX / 2, "caller.cpp", 42), ::testing::ExitedWithCode(255),
              "Unrecoverable memory allocation failure at caller.cpp:42\n");
  EXPECT_EXIT(Util_CheckedMalloc(7, SIZE_MAX / 2, "caller.cpp", 42), ::testing::ExitedWithCode(255),
              "failure at caller.cpp:42.  Bug number: 7\n");
}

}  // namespace
