/*
 * Checks the disk library's option block against its field map and a table of expected defaults.
 * The map gives an option's number, kind and offset; WidthOf turns the kind into a size, and
 * ReadNumber uses both to fetch a number from the raw bytes. The layout test establishes that
 * option n sits at index n - 1, which the defaults test then relies on. The library is not
 * initialised here, so the live block must match the defaults as it stands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "divuVov.h"

namespace {

/* The defaults by option number, as the option table gives them. */
struct Default {
  uint64_t number;
  uint64_t value;   /* numeric fields */
  const char *text; /* string fields */
};

const Default defaults[] = {
    {1, 128, nullptr},      {2, 8192, nullptr},     {3, 20, nullptr},
    {4, 0x3FF800, nullptr}, {5, 0x3FFE00, nullptr}, {6, 512, nullptr},
    {7, 0, nullptr},        {8, 0, nullptr},        {9, 0, "Simple"},
    {10, 0, "Unbuf"},       {11, 0, "Http"},        {12, 0, ".dfgshkgrw-tmp"},
    {13, 1, nullptr},       {14, 1, nullptr},       {15, 0, nullptr},
    {16, 0, nullptr},       {17, 0, nullptr},       {18, 8, nullptr},
    {19, 0, nullptr},       {20, 512, nullptr},     {21, 0, nullptr},
    {22, 4, nullptr},       {23, 1, nullptr},       {24, 8, nullptr},
    {25, 2048, nullptr},    {26, 0, nullptr},       {27, 10000, nullptr},
    {28, 3, nullptr},       {29, 0, nullptr},       {30, 0, nullptr},
    {31, 5, nullptr},       {32, 1, nullptr},       {33, 1, nullptr},
    {34, 1000, nullptr},    {35, 1000, nullptr},    {36, 1, nullptr},
    {37, 10, nullptr},      {38, 32, nullptr},      {39, 128, nullptr},
    {40, 65536, nullptr},   {41, 0, nullptr},       {42, 0, "AES-128"},
    {43, 0, nullptr},       {44, 1, nullptr},       {45, 128, nullptr},
    {46, 0, nullptr},       {47, 1, nullptr},       {48, 1280, nullptr},
    {49, 102400, nullptr},  {50, 0, nullptr},       {51, 0, "auto"},
    {52, 0, nullptr},       {53, 0, nullptr},       {54, 0x80000000, nullptr},
    {55, 2, nullptr},       {56, 5, nullptr},       {57, 256, nullptr},
    {58, 300, nullptr},     {59, 1, nullptr},       {60, 1, nullptr},
};

// A string option is stored as a pointer, so it falls to the default case and takes the pointer
// size.
size_t WidthOf(DivuVovMiscOptionKind kind) {
  switch (kind) {
    case DIVUVOV_OPTION_U64:
      return 8;
    case DIVUVOV_OPTION_U32:
      return 4;
    case DIVUVOV_OPTION_BYTE:
      return 1;
    default:
      return sizeof(void *);
  }
}

uint64_t ReadNumber(const DivuVovMiscOptions &options, const DivuVovMiscOptionField &field) {
  const char *at = reinterpret_cast<const char *>(&options) + field.offset;
  // Starting from zero matters: a 1- or 4-byte copy fills just the low bytes, so a 32-bit
  // 0x80000000 reads back without sign extension.
  uint64_t value = 0;
  memcpy(&value, at, WidthOf(field.kind));  // little-endian host
  return value;
}

TEST(DivuVovMiscOptions, FieldMapCoversEveryOptionInOrderWithoutOverlap) {
  size_t nextFree = 0;
  for (uint32_t i = 0; i < DIVUVOV_MISC_OPTION_COUNT; i++) {
    const DivuVovMiscOptionField &field = divuVovMiscOptionFields[i];
    EXPECT_EQ(field.number, i + 1);
    ASSERT_NE(field.name, nullptr);
    // Gaps for alignment are allowed, overlap is not: after a byte at offset 8, nextFree is 9, and
    // a 4-byte field may start at 12 but not at 8.
    EXPECT_GE(field.offset, nextFree) << field.name;
    EXPECT_EQ(field.offset % WidthOf(field.kind), 0u) << field.name;
    nextFree = field.offset + WidthOf(field.kind);
  }
  EXPECT_LE(nextFree, sizeof(DivuVovMiscOptions));
  // Index 56 is option 57, so the copied part covers options 1 to 56.
  EXPECT_EQ(DIVUVOV_MISC_OPTIONS_COPIED_SIZE, divuVovMiscOptionFields[56].offset);
}

TEST(DivuVovMiscOptions, DefaultsByNumber) {
  // An option added to the library without a row above fails here, before the loop indexes the
  // map.
  ASSERT_EQ(std::size(defaults), DIVUVOV_MISC_OPTION_COUNT);
  for (const Default &expected : defaults) {
    const DivuVovMiscOptionField &field = divuVovMiscOptionFields[expected.number - 1];
    if (expected.text != nullptr) {
      // This must stop the test: a number read as a pointer would be followed by the string
      // comparison below.
      ASSERT_EQ(field.kind, DIVUVOV_OPTION_STRING) << field.name;
      const char *value = nullptr;
      memcpy(&value, reinterpret_cast<const char *>(&defaultDivuVovMiscOptions) + field.offset,
             sizeof value);
      EXPECT_STREQ(value, expected.text) << field.name;
    } else {
      EXPECT_NE(field.kind, DIVUVOV_OPTION_STRING) << field.name;
      EXPECT_EQ(ReadNumber(defaultDivuVovMiscOptions, field), expected.value) << field.name;
    }
  }
  /* A few fields by name, as their readers use them. */
  EXPECT_STREQ(defaultDivuVovMiscOptions.defaultAIOMgrName, "Simple");
  EXPECT_EQ(defaultDivuVovMiscOptions.openLockRetries, 5u);
  EXPECT_EQ(defaultDivuVovMiscOptions.combineChunkSectors, 1280u);
  // The bytes are compared, so string options must hold the same pointers, not just equal text.
  EXPECT_EQ(memcmp(&divuVovMiscOptions, &defaultDivuVovMiscOptions, sizeof divuVovMiscOptions), 0);
}

}  // namespace
