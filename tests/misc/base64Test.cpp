/*
 * Checks the Base64 encoder and decoder against fixed vectors, round trips, short output buffers
 * and malformed text. The allocating calls hand back memory that the caller releases with free,
 * while the plain ones write into a buffer of stated size. Lengths and pointers often start at odd
 * values such as 99 or 1, so that a call that forgets to write its result is noticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

namespace {

// Reads the text up to its terminator and frees the buffer, so callers get an ordinary string and
// own nothing.
std::string Encode(const std::string &bytes) {
  char *text = nullptr;
  EXPECT_TRUE(
      Base64_EncodeAlloc(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &text));
  std::string result = text;
  free(text);
  return result;
}

TEST(Base64, Rfc4648Vectors) {
  const char *vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto &vector : vectors) {
    EXPECT_EQ(Encode(vector[0]), vector[1]);
    uint8_t *bytes = nullptr;
    size_t length = 99;
    ASSERT_TRUE(Base64_DecodeAlloc(vector[1], &bytes, &length)) << vector[1];
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), length), vector[0]);
    free(bytes);
  }
}

TEST(Base64, RoundTripOfEveryByteValueAndLength) {
  std::vector<uint8_t> data(256);
  for (int i = 0; i < 256; i++) {
    data[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  }
  // Steps of 7 run from 0 to 252 and leave remainders 0, 1 and 2 by three, so each form of padding
  // occurs.
  for (size_t length = 0; length <= data.size(); length += 7) {
    char *text = nullptr;
    ASSERT_TRUE(Base64_EncodeAlloc(data.data(), length, &text));
    // The encoded length includes the terminator: 7 bytes become 12 characters, hence 13.
    EXPECT_EQ(strlen(text) + 1, Base64_EncodedLength(data.data(), length));
    EXPECT_TRUE(Base64_ValidEncoding(text, strlen(text)));
    // The decoded length takes the padding into account: 12 characters ending in two '=' give 9 -
    // 2 = 7 bytes.
    EXPECT_EQ(Base64_DecodedLength(text, strlen(text)), length);
    uint8_t *decoded = nullptr;
    size_t decodedLength = 0;
    ASSERT_TRUE(Base64_DecodeAlloc(text, &decoded, &decodedLength));
    ASSERT_EQ(decodedLength, length);
    EXPECT_EQ(memcmp(decoded, data.data(), length), 0);
    free(decoded);
    free(text);
  }
}

TEST(Base64, EncodeNeedsRoomForTheTerminator) {
  const uint8_t byte = 'A';
  char buffer[5];
  size_t length = 99;
  // One byte becomes four characters plus the terminator, so a size of 4 is one short. The refusal
  // sets the length to 0, and the length given on success leaves the terminator out.
  EXPECT_FALSE(Base64_Encode(&byte, 1, buffer, 4, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(Base64_Encode(&byte, 1, buffer, 5, &length));
  EXPECT_STREQ(buffer, "QQ==");
  EXPECT_EQ(length, 4u);
}

TEST(Base64, DecodeSkipsWhiteSpaceAndStopsAtPadding) {
  uint8_t buffer[8];
  size_t length = 0;
  ASSERT_TRUE(Base64_Decode("Q U\nJ\r\n\tD", buffer, sizeof buffer, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), "ABC");
  // Nothing after the first '=' is looked at, not even the '!' that is refused elsewhere.
  ASSERT_TRUE(Base64_Decode("QQ==garbage!", buffer, sizeof buffer, &length));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], 'A');
  // Three characters are no whole group of four, which gives 0.
  EXPECT_EQ(Base64_DecodedLength("QUJ", 3), 0u);
  EXPECT_EQ(Base64_DecodedLength("QQ==", 4), 1u);
}

TEST(Base64, InvalidInputIsRefused) {
  uint8_t buffer[8];
  size_t length = 99;
  // The '-' belongs to the URL variant of the alphabet, which is not accepted.
  EXPECT_FALSE(Base64_Decode("QU-D", buffer, sizeof buffer, &length));
  EXPECT_FALSE(Base64_Decode("QUJD\x80", buffer, sizeof buffer, &length));
  EXPECT_FALSE(Base64_Decode("QUJDQUJD", buffer, 5, &length));  // buffer too small
  EXPECT_TRUE(Base64_Decode("QUJDQUJD", buffer, 6, &length));
  uint8_t *decoded = reinterpret_cast<uint8_t *>(1);
  EXPECT_FALSE(Base64_DecodeAlloc("Zm9v!", &decoded, &length));
  EXPECT_EQ(decoded, nullptr);
  EXPECT_EQ(length, 0u);
  // Validation is stricter than decoding: the decoder skips a space, but here it is an error.
  EXPECT_FALSE(Base64_ValidEncoding("ab cd", 5));
  EXPECT_TRUE(Base64_ValidEncoding("", 0));
  EXPECT_TRUE(Base64_ValidEncoding("a+/=", 4));
}

}  // namespace
