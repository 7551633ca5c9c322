/*
 * MD5 against the test suite of RFC 1321, fed whole and in uneven pieces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hexText.h"
#include "md5.h"

namespace {

// Both fields are plain text. The digest is 32 lowercase hex digits, because the test compares it
// with what ToHex makes of the 16 raw bytes.
struct Md5Case {
  const char *message;
  const char *digest;
};

// The lengths matter as much as the texts: 62 bytes leave no room for MD5's padding byte and
// 8-byte length in a 64-byte block, and 80 bytes run into a second block.
const Md5Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, Rfc1321TestSuite) {
  for (const Md5Case &c : kRfc1321Suite) {
    // A piece of 0 stands for one single update. With 63, the 80-byte message arrives as 63 and 17
    // bytes, so the second update crosses the block boundary at 64.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}}) {
      MD5Context context;
      MD5Init(&context);
      size_t length = strlen(c.message);
      if (piece == 0) {
        MD5Update(&context, c.message, length);
      } else {
        for (size_t done = 0; done < length; done += piece) {
          MD5Update(&context, c.message + done, std::min(piece, length - done));
        }
      }
      uint8_t digest[16];
      MD5Final(digest, &context);
      EXPECT_EQ(ToHex(digest, 16), c.digest) << c.message << " in pieces of " << piece;
      // The context is wiped.
      const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&context);
      EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](uint8_t b) { return b == 0; }));
    }
  }
}

// Each update of 1000 bytes leaves 40 over after 15 whole blocks, so successive calls start at
// shifting places within a block.
TEST(MD5, MillionAs) {
  MD5Context context;
  MD5Init(&context);
  std::string block(1000, 'a');
  for (int i = 0; i < 1000; i++) {
    MD5Update(&context, block.data(), block.size());
  }
  uint8_t digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(ToHex(digest, 16), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
