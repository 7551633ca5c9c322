#include <gtest/gtest.h>

#include "err.h"

namespace {

struct FoldCase {
  uint16_t unit;
  uint16_t folded;
};

class FoldCaseUnit : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldCaseUnit, FoldsAsUnicodeFiveSimpleFolding) {
  EXPECT_EQ(Unicode_FoldCaseUnit(GetParam().unit), GetParam().folded)
      << std::hex << GetParam().unit;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoldCaseUnit,
    ::testing::Values(FoldCase{0x41, 0x61},      // A
                      FoldCase{0x5A, 0x7A},      // Z
                      FoldCase{0x61, 0x61},      // a stays
                      FoldCase{0x40, 0x40},      // @ stays
                      FoldCase{0xB5, 0x3BC},     // micro sign to Greek mu
                      FoldCase{0xC0, 0xE0},      // Latin-1 capital A grave
                      FoldCase{0xDE, 0xFE},      // thorn
                      FoldCase{0xD7, 0xD7},      // multiplication sign stays
                      FoldCase{0xDF, 0xDF},      // sharp s: full folding only
                      FoldCase{0x130, 0x130},    // dotted capital I: Turkic/full only
                      FoldCase{0x131, 0x131},    // dotless i
                      FoldCase{0x149, 0x149},    // n preceded by apostrophe: full only
                      FoldCase{0x17F, 0x73},     // long s
                      FoldCase{0x391, 0x3B1},    // Greek capital alpha
                      FoldCase{0x3A3, 0x3C3},    // capital sigma
                      FoldCase{0x3C2, 0x3C3},    // final sigma
                      FoldCase{0x3C3, 0x3C3},    // sigma stays
                      FoldCase{0x410, 0x430},    // Cyrillic capital A
                      FoldCase{0x10A0, 0x2D00},  // Georgian
                      FoldCase{0x1F88, 0x1F80},  // Greek with prosgegrammeni: simple
                      FoldCase{0x1FBC, 0x1FB3},  // simple, not full
                      FoldCase{0x2126, 0x3C9},   // Ohm sign
                      FoldCase{0x212A, 0x6B},    // Kelvin sign
                      FoldCase{0x24B6, 0x24D0},  // circled A
                      FoldCase{0x2C00, 0x2C30},  // Glagolitic
                      FoldCase{0xFF21, 0xFF41},  // fullwidth A
                      FoldCase{0x1E9E, 0x1E9E},  // capital sharp s: added in 5.1
                      FoldCase{0x0370, 0x0370},  // Heta: added in 5.1
                      FoldCase{0xA640, 0xA640},  // Cyrillic Zemlya: added in 5.1
                      FoldCase{0xD800, 0xD800},  // surrogate
                      FoldCase{0x4E00, 0x4E00},  // absent page
                      FoldCase{0xFFFF, 0xFFFF}));

TEST(FoldCaseUnitTable, ChangesExactlyTheUnicodeFiveUnits) {
  int changed = 0;
  for (uint32_t unit = 0; unit <= 0xFFFF; unit++) {
    uint16_t folded = Unicode_FoldCaseUnit(static_cast<uint16_t>(unit));
    if (folded != unit) {
      changed++;
      // Simple folding is idempotent.
      EXPECT_EQ(Unicode_FoldCaseUnit(folded), folded) << std::hex << unit;
    }
  }
  EXPECT_EQ(changed, 894);
}

}  // namespace
