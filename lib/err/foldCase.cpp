/*
 * Simple case folding of one UTF-16 code unit. (Temporary: ASCII only until the generated table
 * lands.)
 */
#include "err.h"

uint16_t Unicode_FoldCaseUnit(uint16_t unit) {
  return unit >= 'A' && unit <= 'Z' ? static_cast<uint16_t>(unit + 0x20) : unit;
}
