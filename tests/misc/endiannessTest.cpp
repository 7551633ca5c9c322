/*
 * The loads and stores against byte patterns written out by hand: a fault that the stores and the
 * loads share (a swapped order on both sides) would pass any round trip, and every format reader
 * and writer, with its test fixtures, rests on these helpers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "endianness.h"

namespace {

// Values travel as uint64_t so that one table serves all three widths; the length of the byte list
// gives the width under test.
struct Pattern {
  const char *name;
  uint64_t value;
  std::vector<uint8_t> bytes;
  uint64_t (*load)(const void *);
  void (*store)(void *, uint64_t);
};

// Bytes within a value all differ, so any swapped pair changes the result. The 32-bit and 64-bit
// values have their top bit set: a 32-bit load that went through a signed type would widen
// 0x84030201 to 0xFFFFFFFF84030201 and fail.
const Pattern patterns[] = {
    {"LE16",
     0x0201,
     {0x01, 0x02},
     [](const void *p) -> uint64_t { return Endian_LoadLE16(p); },
     [](void *p, uint64_t v) { Endian_StoreLE16(p, static_cast<uint16_t>(v)); }},
    {"BE16",
     0x0102,
     {0x01, 0x02},
     [](const void *p) -> uint64_t { return Endian_LoadBE16(p); },
     [](void *p, uint64_t v) { Endian_StoreBE16(p, static_cast<uint16_t>(v)); }},
    {"LE32",
     0x8403'0201,
     {0x01, 0x02, 0x03, 0x84},
     [](const void *p) -> uint64_t { return Endian_LoadLE32(p); },
     [](void *p, uint64_t v) { Endian_StoreLE32(p, static_cast<uint32_t>(v)); }},
    {"BE32",
     0x8102'0304,
     {0x81, 0x02, 0x03, 0x04},
     [](const void *p) -> uint64_t { return Endian_LoadBE32(p); },
     [](void *p, uint64_t v) { Endian_StoreBE32(p, static_cast<uint32_t>(v)); }},
    {"LE64",
     0x8807'0605'0403'0201,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88},
     [](const void *p) -> uint64_t { return Endian_LoadLE64(p); },
     [](void *p, uint64_t v) { Endian_StoreLE64(p, v); }},
    {"BE64",
     0x8102'0304'0506'0708,
     {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
     [](const void *p) -> uint64_t { return Endian_LoadBE64(p); },
     [](void *p, uint64_t v) { Endian_StoreBE64(p, v); }},
};

TEST(Endianness, StoresWriteTheBytePatternAtAnyAlignment) {
  for (const Pattern &pattern : patterns) {
    // Eight consecutive offsets reach every alignment of an 8-byte value, wherever the buffer
    // itself starts.
    for (size_t offset = 0; offset < 8; offset++) {
      // The longest store ends at byte 15 (offset 7 plus 8 bytes), so filler always remains behind
      // it to reveal an overrun.
      std::array<uint8_t, 24> buffer;
      buffer.fill(0xEE);
      pattern.store(buffer.data() + offset, pattern.value);
      for (size_t index = 0; index < buffer.size(); index++) {
        // With LE16 at offset 3, bytes 3 and 4 are inside and byte 4 must equal bytes[1], 0x02;
        // the other 22 must still hold the filler.
        bool inside = index >= offset && index < offset + pattern.bytes.size();
        uint8_t expected = inside ? pattern.bytes[index - offset] : 0xEE;
        EXPECT_EQ(buffer[index], expected)
            << pattern.name << " offset " << offset << " byte " << index;
      }
    }
  }
}

TEST(Endianness, LoadsReadTheBytePatternAtAnyAlignment) {
  for (const Pattern &pattern : patterns) {
    for (size_t offset = 0; offset < 8; offset++) {
      std::array<uint8_t, 24> buffer;
      // No pattern contains 0xFF, so a load that starts a byte late takes in filler and returns a
      // different value.
      buffer.fill(0xFF);
      std::copy(pattern.bytes.begin(), pattern.bytes.end(), buffer.begin() + offset);
      EXPECT_EQ(pattern.load(buffer.data() + offset), pattern.value)
          << pattern.name << " offset " << offset;
    }
  }
}

}  // namespace
