/*
 * Fixed-point logarithms and sleeping on the monotonic timer.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <random>

#include "util.h"

namespace {

TEST(FixedLog, KnownValues) {
  int32_t numerator;
  uint32_t denominator;
  // The logarithm is the fraction numerator / denominator, here 653117 / 217705, or about 3.00001.
  // Scaling by 100 before the integer division gives exactly 300.
  Util_FixedLog10(1000, &numerator, &denominator);
  EXPECT_EQ(numerator, 653117);
  EXPECT_EQ(denominator, 217705u);
  EXPECT_EQ(100 * numerator / static_cast<int32_t>(denominator), 300);

  Util_FixedLog2(0, &numerator, &denominator);
  // Zero has no logarithm; the function answers with the fraction -1 instead.
  EXPECT_EQ(numerator, -65536);
  EXPECT_EQ(denominator, 65536u);
  for (int bit = 0; bit < 64; bit++) {
    Util_FixedLog2(uint64_t{1} << bit, &numerator, &denominator);
    EXPECT_EQ(numerator, bit * 65536);
  }
  Util_FixedLog2(UINT64_MAX, &numerator, &denominator);
  EXPECT_EQ(numerator, 63 * 65536 + 65351);  // table[255]: the last interval is not interpolated
}

TEST(FixedLog, CloseToTheRealLogarithm) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 10000; i++) {
    // The random shift of 0 to 63 bits spreads the values over all magnitudes. Zero is skipped
    // because neither log2 nor __builtin_clzll has a result for it.
    uint64_t value = random() >> (random() % 64);
    if (value == 0) {
      continue;
    }
    int32_t numerator;
    uint32_t denominator;
    Util_FixedLog2(value, &numerator, &denominator);
    double expected = std::log2(static_cast<double>(value));
    int top = 63 - __builtin_clzll(value);
    // True when the eight bits below the top bit are all ones. For 511 the top bit is 8 and the
    // low byte is 0xFF.
    bool lastInterval = top >= 8 && ((value >> (top - 8)) & 0xFF) == 0xFF;
    // The last table interval is not interpolated: up to log2(256 / 255) off there.
    double tolerance = lastInterval ? 0.0057 : 3.0 / 65536;
    EXPECT_NEAR(static_cast<double>(numerator) / denominator, expected, tolerance) << value;
    // The approximation may fall short but must not exceed the real value; 1e-9 only absorbs
    // floating-point rounding.
    EXPECT_LE(static_cast<double>(numerator) / denominator, expected + 1e-9) << value;
  }
}

uint64_t MonotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

TEST(Usleep, SleepsAtLeastTheSpanAndGivesTheTimer) {
  uint64_t before = MonotonicMicroseconds();
  // The returned time is read from the same clock, so it has to lie between the two readings
  // around the call.
  uint64_t end = Util_Usleep(20000);
  uint64_t after = MonotonicMicroseconds();
  EXPECT_GE(end, before + 20000);
  EXPECT_LE(end, after);
  EXPECT_GE(Util_Usleep(0), before);
}

}  // namespace
