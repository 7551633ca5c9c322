/*
 * The encoding table: one row per character set, in the fixed order that decides ties in every
 * search. Private to the Unicode layer.
 */
#pragma once

#include <cstdint>

#include "unicodeTypes.h"

constexpr int kUnicodeEncodingRows = 325;
constexpr int kUnicodeEncodingMaximumNames = 22;

struct UnicodeEncodingRow {
  int32_t windowsCodePage;  // -1 when the character set has none
  StringEncoding encoding;
  bool supported;     // a name lookup that lands on an unsupported row fails
  int32_t preferred;  // index of the name Unicode_EncodingEnumToName returns
  const char *names[kUnicodeEncodingMaximumNames];  // NULL-terminated
};

extern const UnicodeEncodingRow kUnicodeEncodingTable[kUnicodeEncodingRows];
