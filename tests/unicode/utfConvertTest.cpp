/*
 * Checks the converters between UTF-8, UTF-16 and UTF-32 by running each over a short literal
 * source and comparing the result code, the source units taken and the units written. ConvertAll
 * wraps the cursor-style converter calls and returns an Outcome, so the tests compare plain values
 * instead of pointers. Strict and lenient flags are set against each other where they differ,
 * mostly on surrogates, and the room in the target is cut short to see where the cursors stop. The
 * last test calls the two legality predicates directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "unicodeUtfConvert.h"

namespace {

// The result of one conversion over a whole source into a target of a given size.
template <typename Target>
struct Outcome {
  UtfConvertResult result;
  size_t consumed;  // source units taken
  std::vector<Target> output;
};

// The converter moves both cursors in place, so the distance of each from the start of its buffer
// gives the units taken and written. That holds on failure too, which is how the tests see where a
// conversion stopped.
template <typename Source, typename Target>
Outcome<Target> ConvertAll(UtfConvertResult (*convert)(const Source **, const Source *, Target **,
                                                       Target *, UtfConvertFlags),
                           const std::vector<Source> &source, size_t targetUnits,
                           UtfConvertFlags flags) {
  // The limit passed below is targetUnits, so the converter is never offered the extra element; it
  // keeps the vector non-empty even for a room of zero.
  std::vector<Target> target(targetUnits + 1);
  const Source *in = source.data();
  Target *out = target.data();
  UtfConvertResult result =
      convert(&in, source.data() + source.size(), &out, target.data() + targetUnits, flags);
  // Cuts off the zero-filled tail, so that output compares equal to exactly the units written.
  target.resize(static_cast<size_t>(out - target.data()));
  return {result, static_cast<size_t>(in - source.data()), target};
}

using U8 = std::vector<uint8_t>;
using U16 = std::vector<uint16_t>;
using U32 = std::vector<uint32_t>;

TEST(UtfConvert32To8, EncodesAndHandlesSurrogatesAndLargeValues) {
  // One character for each UTF-8 length from one to four bytes. For example 0x20AC splits into the
  // bits 0010 000010 101100, which gives E2 82 AC.
  auto ok = ConvertAll<uint32_t, uint8_t>(UtfConvert_32To8, U32{0x41, 0xE9, 0x20AC, 0x1F600}, 16,
                                          UTFCONVERT_STRICT);
  EXPECT_EQ(ok.result, UTFCONVERT_OK);
  EXPECT_EQ(ok.output, (U8{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));

  // Strict mode stops on the surrogate without taking it: only 0x41 is consumed, and 0x42 behind
  // it is not reached.
  auto strict = ConvertAll<uint32_t, uint8_t>(UtfConvert_32To8, U32{0x41, 0xD800, 0x42}, 16,
                                              UTFCONVERT_STRICT);
  EXPECT_EQ(strict.result, UTFCONVERT_SOURCE_ILLEGAL);
  EXPECT_EQ(strict.consumed, 1u);
  EXPECT_EQ(strict.output, (U8{0x41}));

  // Lenient mode encodes the surrogate with the ordinary three-byte pattern: 0xD800 is 1101 100000
  // 000000, hence ED A0 80.
  auto lenient =
      ConvertAll<uint32_t, uint8_t>(UtfConvert_32To8, U32{0xD800}, 16, UTFCONVERT_LENIENT);
  EXPECT_EQ(lenient.result, UTFCONVERT_OK);
  EXPECT_EQ(lenient.output, (U8{0xED, 0xA0, 0x80}));

  // Above 0x10FFFF: U+FFFD, result 3, and the conversion goes on in both modes.
  for (UtfConvertFlags flags : {UTFCONVERT_STRICT, UTFCONVERT_LENIENT}) {
    auto large = ConvertAll<uint32_t, uint8_t>(UtfConvert_32To8, U32{0x110000, 0x42}, 16, flags);
    // An illegal result does not always mean that the cursor stopped. Here both units are
    // consumed, unlike the strict surrogate above.
    EXPECT_EQ(large.result, UTFCONVERT_SOURCE_ILLEGAL);
    EXPECT_EQ(large.consumed, 2u);
    EXPECT_EQ(large.output, (U8{0xEF, 0xBF, 0xBD, 0x42}));
  }

  // A character that does not fit leaves the cursor on it.
  auto full =
      ConvertAll<uint32_t, uint8_t>(UtfConvert_32To8, U32{0x41, 0x20AC}, 3, UTFCONVERT_STRICT);
  // 0x41 takes one of the three bytes, and the two left are too few for the three-byte 0x20AC. No
  // part of it is written.
  EXPECT_EQ(full.result, UTFCONVERT_TARGET_EXHAUSTED);
  EXPECT_EQ(full.consumed, 1u);
  EXPECT_EQ(full.output, (U8{0x41}));
}

TEST(UtfConvert8To32, DecodesAndRejectsIllegalSequences) {
  auto ok = ConvertAll<uint8_t, uint32_t>(
      UtfConvert_8To32, U8{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, 8,
      UTFCONVERT_STRICT);
  EXPECT_EQ(ok.result, UTFCONVERT_OK);
  EXPECT_EQ(ok.output, (U32{0x41, 0xE9, 0x20AC, 0x1F600}));

  struct IllegalCase {
    U8 bytes;
    UtfConvertResult expected;
  };
  // Nothing may be consumed in any of these cases, and the flags make no difference. F4 90 80 80
  // would decode to 0x100000 + 0x10000 = 0x110000, one past the last code point.
  const IllegalCase cases[] = {
      {{0xC0, 0x80}, UTFCONVERT_SOURCE_ILLEGAL},              // overlong NUL
      {{0xE0, 0x80, 0x80}, UTFCONVERT_SOURCE_ILLEGAL},        // overlong three-byte form
      {{0xF5, 0x80, 0x80, 0x80}, UTFCONVERT_SOURCE_ILLEGAL},  // lead above 0xF4
      {{0xF4, 0x90, 0x80, 0x80}, UTFCONVERT_SOURCE_ILLEGAL},  // above 0x10FFFF
      {{0x80}, UTFCONVERT_SOURCE_ILLEGAL},                    // lone continuation byte
      {{0xC3, 0x41}, UTFCONVERT_SOURCE_ILLEGAL},              // missing continuation
      {{0xE2, 0x82}, UTFCONVERT_SOURCE_EXHAUSTED},            // runs past the end
  };
  for (const IllegalCase &c : cases) {
    for (UtfConvertFlags flags : {UTFCONVERT_STRICT, UTFCONVERT_LENIENT}) {
      auto outcome = ConvertAll<uint8_t, uint32_t>(UtfConvert_8To32, c.bytes, 8, flags);
      // The lead byte is cast to int because a uint8_t would be streamed as a character, not as a
      // hex number.
      EXPECT_EQ(outcome.result, c.expected) << std::hex << int(c.bytes[0]);
      EXPECT_EQ(outcome.consumed, 0u);
    }
  }

  // These are the bytes that the lenient 32-to-8 conversion writes for 0xD800, so its output does
  // not read back even in lenient mode.
  U8 surrogate{0xED, 0xA0, 0x80};
  auto strict = ConvertAll<uint8_t, uint32_t>(UtfConvert_8To32, surrogate, 8, UTFCONVERT_STRICT);
  EXPECT_EQ(strict.result, UTFCONVERT_SOURCE_ILLEGAL);
  auto lenient = ConvertAll<uint8_t, uint32_t>(UtfConvert_8To32, surrogate, 8, UTFCONVERT_LENIENT);
  EXPECT_EQ(lenient.result, UTFCONVERT_SOURCE_ILLEGAL);  // ED A0 is not a legal sequence
}

TEST(UtfConvert16, PairsUnpairedSurrogatesAndEnds) {
  // The pair is worth 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so three source units become two.
  auto pair = ConvertAll<uint16_t, uint32_t>(UtfConvert_16To32, U16{0x41, 0xD83D, 0xDE00}, 8,
                                             UTFCONVERT_STRICT);
  EXPECT_EQ(pair.result, UTFCONVERT_OK);
  EXPECT_EQ(pair.output, (U32{0x41, 0x1F600}));

  // A low surrogate with no high one before it: strict stops on it, lenient passes it through as a
  // value of its own.
  auto strict = ConvertAll<uint16_t, uint32_t>(UtfConvert_16To32, U16{0x41, 0xDC00, 0x42}, 8,
                                               UTFCONVERT_STRICT);
  EXPECT_EQ(strict.result, UTFCONVERT_SOURCE_ILLEGAL);
  EXPECT_EQ(strict.consumed, 1u);
  auto lenient = ConvertAll<uint16_t, uint32_t>(UtfConvert_16To32, U16{0x41, 0xDC00, 0x42}, 8,
                                                UTFCONVERT_LENIENT);
  EXPECT_EQ(lenient.result, UTFCONVERT_OK);
  EXPECT_EQ(lenient.output, (U32{0x41, 0xDC00, 0x42}));

  // A high surrogate as the last unit: source exhausted, the cursor on it.
  auto end =
      ConvertAll<uint16_t, uint8_t>(UtfConvert_16To8, U16{0x41, 0xD800}, 8, UTFCONVERT_LENIENT);
  EXPECT_EQ(end.result, UTFCONVERT_SOURCE_EXHAUSTED);
  EXPECT_EQ(end.consumed, 1u);
  EXPECT_EQ(end.output, (U8{0x41}));

  // Here a unit follows the high surrogate and is not its partner, so lenient mode encodes it
  // alone. At the end of the source the partner could still come, hence the different result
  // above.
  auto lone =
      ConvertAll<uint16_t, uint8_t>(UtfConvert_16To8, U16{0xD800, 0x41}, 8, UTFCONVERT_LENIENT);
  EXPECT_EQ(lone.result, UTFCONVERT_OK);
  EXPECT_EQ(lone.output, (U8{0xED, 0xA0, 0x80, 0x41}));

  auto toUtf8 =
      ConvertAll<uint16_t, uint8_t>(UtfConvert_16To8, U16{0xD83D, 0xDE00}, 8, UTFCONVERT_STRICT);
  EXPECT_EQ(toUtf8.output, (U8{0xF0, 0x9F, 0x98, 0x80}));
}

TEST(UtfConvert32To16, SurrogatesLargeValuesAndRoomForPairs) {
  // 0x1F600 - 0x10000 = 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200,
  // give 0xDE00.
  auto ok =
      ConvertAll<uint32_t, uint16_t>(UtfConvert_32To16, U32{0x41, 0x1F600}, 8, UTFCONVERT_STRICT);
  EXPECT_EQ(ok.output, (U16{0x41, 0xD83D, 0xDE00}));

  auto strict =
      ConvertAll<uint32_t, uint16_t>(UtfConvert_32To16, U32{0xDFFF, 0x41}, 8, UTFCONVERT_STRICT);
  EXPECT_EQ(strict.result, UTFCONVERT_SOURCE_ILLEGAL);
  EXPECT_EQ(strict.consumed, 0u);

  // Strict: a value above 0x10FFFF is skipped with result 3; lenient: U+FFFD.
  auto skipped =
      ConvertAll<uint32_t, uint16_t>(UtfConvert_32To16, U32{0x110000, 0x41}, 8, UTFCONVERT_STRICT);
  EXPECT_EQ(skipped.result, UTFCONVERT_SOURCE_ILLEGAL);
  EXPECT_EQ(skipped.output, (U16{0x41}));
  // The surrogate value becomes U+FFFD as well, whereas the lenient 32-to-8 conversion keeps it.
  auto replaced = ConvertAll<uint32_t, uint16_t>(UtfConvert_32To16, U32{0x110000, 0xD800}, 8,
                                                 UTFCONVERT_LENIENT);
  EXPECT_EQ(replaced.result, UTFCONVERT_OK);
  EXPECT_EQ(replaced.output, (U16{0xFFFD, 0xFFFD}));

  // One unit is left after 0x41 and the pair needs two. It is never split, so the cursor stays on
  // the second character.
  auto noRoom =
      ConvertAll<uint32_t, uint16_t>(UtfConvert_32To16, U32{0x41, 0x1F600}, 2, UTFCONVERT_STRICT);
  EXPECT_EQ(noRoom.result, UTFCONVERT_TARGET_EXHAUSTED);
  EXPECT_EQ(noRoom.consumed, 1u);
}

TEST(UtfConvert8To16, SurrogateValuesAndPairs) {
  auto ok = ConvertAll<uint8_t, uint16_t>(UtfConvert_8To16, U8{0xF0, 0x9F, 0x98, 0x80, 0x41}, 8,
                                          UTFCONVERT_STRICT);
  EXPECT_EQ(ok.result, UTFCONVERT_OK);
  EXPECT_EQ(ok.output, (U16{0xD83D, 0xDE00, 0x41}));

  // All four bytes of the character stay unconsumed when its pair does not fit, so a caller can
  // resume from there with a new target.
  auto noRoom = ConvertAll<uint8_t, uint16_t>(UtfConvert_8To16, U8{0x41, 0xF0, 0x9F, 0x98, 0x80}, 2,
                                              UTFCONVERT_STRICT);
  EXPECT_EQ(noRoom.result, UTFCONVERT_TARGET_EXHAUSTED);
  EXPECT_EQ(noRoom.consumed, 1u);
}

TEST(UtfConvertLegality, SequencesAtAPointer) {
  const uint8_t euro[] = {0xE2, 0x82, 0xAC};
  EXPECT_TRUE(UtfConvert_IsLegalUTF8Sequence(euro, euro + 3));
  EXPECT_FALSE(UtfConvert_IsLegalUTF8Sequence(euro, euro + 2));
  EXPECT_TRUE(UtfConvert_IsLegalUTF8(euro, 3));
  const uint8_t fiveBytes[] = {0xF8, 0x88, 0x80, 0x80, 0x80};
  EXPECT_FALSE(UtfConvert_IsLegalUTF8Sequence(fiveBytes, fiveBytes + 5));
  // F4 8F BF BF is 0x10FFFF, the highest code point.
  const uint8_t maximum[] = {0xF4, 0x8F, 0xBF, 0xBF};
  EXPECT_TRUE(UtfConvert_IsLegalUTF8(maximum, 4));
  const uint8_t ascii[] = {0x7F};
  EXPECT_TRUE(UtfConvert_IsLegalUTF8(ascii, 1));
}

}  // namespace
