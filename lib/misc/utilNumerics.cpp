/*
 * Small numerics: fixed-point logarithms and sleeping on the monotonic timer.
 */
#include <unistd.h>

#include <bit>

#include "hostinfo.h"
#include "util.h"

namespace {

// Entry i is floor(65536 * log2(1 + i / 256)).
constexpr uint16_t kLog2Table[256] = {
    0,     368,   735,   1101,  1465,  1828,  2190,  2550,  2909,  3266,  3622,  3977,  4331,
    4683,  5034,  5383,  5731,  6078,  6424,  6769,  7112,  7454,  7794,  8134,  8472,  8809,
    9145,  9480,  9813,  10146, 10477, 10807, 11136, 11463, 11790, 12115, 12440, 12763, 13085,
    13406, 13726, 14045, 14363, 14680, 14995, 15310, 15624, 15936, 16248, 16558, 16868, 17176,
    17484, 17790, 18096, 18400, 18704, 19006, 19308, 19608, 19908, 20207, 20505, 20801, 21097,
    21392, 21686, 21980, 22272, 22563, 22854, 23143, 23432, 23720, 24007, 24293, 24578, 24862,
    25146, 25429, 25710, 25991, 26272, 26551, 26829, 27107, 27384, 27660, 27935, 28210, 28483,
    28756, 29028, 29300, 29570, 29840, 30109, 30377, 30644, 30911, 31177, 31442, 31707, 31971,
    32234, 32496, 32757, 33018, 33278, 33538, 33796, 34054, 34312, 34568, 34824, 35079, 35334,
    35588, 35841, 36093, 36345, 36596, 36847, 37096, 37346, 37594, 37842, 38089, 38336, 38582,
    38827, 39071, 39315, 39559, 39801, 40044, 40285, 40526, 40766, 41006, 41245, 41483, 41721,
    41959, 42195, 42431, 42667, 42902, 43136, 43370, 43603, 43836, 44068, 44299, 44530, 44760,
    44990, 45219, 45448, 45676, 45904, 46131, 46357, 46583, 46808, 47033, 47257, 47481, 47704,
    47927, 48149, 48371, 48592, 48813, 49033, 49253, 49472, 49690, 49909, 50126, 50343, 50560,
    50776, 50992, 51207, 51421, 51635, 51849, 52062, 52275, 52487, 52699, 52910, 53121, 53331,
    53541, 53751, 53960, 54168, 54376, 54584, 54791, 54998, 55204, 55410, 55615, 55820, 56024,
    56228, 56432, 56635, 56837, 57040, 57242, 57443, 57644, 57844, 58044, 58244, 58443, 58642,
    58841, 59039, 59236, 59433, 59630, 59827, 60023, 60218, 60413, 60608, 60802, 60996, 61190,
    61383, 61576, 61768, 61960, 62152, 62343, 62534, 62724, 62914, 63104, 63293, 63482, 63671,
    63859, 64047, 64234, 64421, 64608, 64794, 64980, 65165, 65351,
};

// Both logarithms are returned as a fraction. Since log10(x) = log2(x) / log2(10), they share the
// numerator and differ in the denominator alone. For 1000 the numerator is 653117, and 653117 /
// 217705 is about 3.00001.
constexpr uint32_t kLog2Denominator = 65536;
constexpr uint32_t kLog10Denominator = 217705;  // floor(65536 * log2(10))

// Computes 65536 * log2(value) without floating point: the position of the top bit is the whole
// part, and the bits below it select the fraction from the table.
int32_t FixedLog2Numerator(uint64_t value) {
  // Zero has no logarithm; it yields -65536, which reads as -1 in base 2.
  if (value == 0) {
    return -65536;
  }
  uint32_t top = 63 - static_cast<uint32_t>(std::countl_zero(value));
  int32_t numerator = static_cast<int32_t>(top * 65536);
  if (top <= 8) {
    // Up to 511 the bits below the top one fit the 8-bit index exactly. For 3, top is 1 and 3 << 7
    // = 384, whose low byte 128 selects 38336; the sum 103872 / 65536 is about 1.585.
    return numerator + kLog2Table[(value << (8 - top)) & 0xFF];
  }
  // Larger values keep up to 16 bits below the index to interpolate between neighbouring entries.
  uint32_t fractionBits = top - 8 < 16 ? top - 8 : 16;
  uint32_t index = static_cast<uint32_t>(value >> (top - 8)) & 0xFF;
  uint64_t rest = (value >> (top - 8 - fractionBits)) & ((uint64_t{1} << fractionBits) - 1);
  numerator += kLog2Table[index];
  // Entry 255 has no successor to interpolate towards, so it is used as it stands. For 1001, top
  // is 9, index 244 and rest 1 of 2: 589824 + 63293 + 94 = 653211, about 9.967.
  if (index <= 254) {
    uint64_t step = kLog2Table[index + 1] - kLog2Table[index];
    numerator += static_cast<int32_t>((rest * step) >> fractionBits);
  }
  return numerator;
}

uint64_t SystemTimerMicroseconds() {
  return HostinfoSystemTimerPosix() / 1000;
}

}  // namespace

void Util_FixedLog2(uint64_t value, int32_t *numerator, uint32_t *denominator) {
  *numerator = FixedLog2Numerator(value);
  *denominator = kLog2Denominator;
}

void Util_FixedLog10(uint64_t value, int32_t *numerator, uint32_t *denominator) {
  *numerator = FixedLog2Numerator(value);
  *denominator = kLog10Denominator;
}

// Sleeps until the timer reaches the deadline and returns the timer's value at that point, in
// microseconds. Zero returns without sleeping.
uint64_t Util_Usleep(uint64_t microseconds) {
  uint64_t now = SystemTimerMicroseconds();
  uint64_t deadline = now + microseconds;
  // The remaining time is measured anew after each usleep, so a signal that cuts one short doesn't
  // shorten the whole wait.
  while (now < deadline) {
    uint64_t remaining = deadline - now;
    // usleep takes at most a second's worth on some systems; loop for the rest.
    usleep(static_cast<useconds_t>(remaining < 1000000 ? remaining : 999999));
    now = SystemTimerMicroseconds();
  }
  return now;
}

uint64_t Util_Sleep(uint32_t seconds) {
  // Widening before the product matters: 5000 seconds are 5000000000 microseconds, more than 32
  // bits hold.
  return Util_Usleep(uint64_t{seconds} * 1000000);
}
