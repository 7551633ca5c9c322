/*
 * The disk stream's encoding: runs of zero and non-zero sectors and metadata entries, and what a
 * receiver does with blocks that lie about their lengths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nfcLibInt.h"

namespace {

constexpr size_t kSector = 512;

/* Sectors from a pattern: '0' a zero sector, any other letter a sector filled with it. */
std::vector<uint8_t> Sectors(const std::string &pattern) {
  std::vector<uint8_t> bytes(pattern.size() * kSector, 0);
  for (size_t i = 0; i < pattern.size(); i++) {
    // Zero sectors need no work, because the vector starts filled with zeros: "a0" gives 512 bytes
    // of 'a' and then 512 zero bytes.
    if (pattern[i] != '0') {
      memset(bytes.data() + i * kSector, pattern[i], kSector);
    }
  }
  return bytes;
}

// What the decoder handed over: the sectors rebuilt in order, and each run as its sector count and
// whether it was a zero run.
struct Decoded {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint32_t, bool>> runs;
};

// Appends one block's runs to *out. The state and *out belong to the caller, so a second call with
// the same two can carry on a run that the first block left unfinished. The callback accepts every
// run, so a false result comes from the decoder's own checks.
bool Decode(const std::vector<uint8_t> &block, NfcDskRunState *state, uint64_t left, Decoded *out) {
  return NfcDskDecodeRuns(block.data(), block.size(), state, left,
                          [out](const uint8_t *sectors, uint32_t count, bool zero) {
                            out->runs.push_back({count, zero});
                            // A zero run carries no bytes in the block, so its sectors are made up
                            // from the count and the pointer is not read.
                            if (zero) {
                              out->bytes.insert(out->bytes.end(), count * kSector, 0);
                            } else {
                              out->bytes.insert(out->bytes.end(), sectors,
                                                sectors + count * kSector);
                            }
                            return true;
                          });
}

// Builds a metadata block by hand so that tests can damage it at known offsets. An 8-byte head
// comes first, then for each entry a marker, the key length and the value length, 4 bytes each,
// followed by the two strings. The first entry thus has its key length at offset 12 and its value
// length at 16. With closed false, the entry that ends the list is left off.
std::vector<uint8_t> Metadata(const std::vector<std::pair<std::string, std::string>> &entries,
                              bool closed = true) {
  std::vector<uint8_t> block = {0x21, 0x43, 0x65, 0x87, 1, 0, 0, 0};
  // Low byte first whatever the host's byte order: 0xDEADBEEF goes out as EF BE AD DE.
  auto u32 = [&block](uint32_t v) {
    for (int i = 0; i < 4; i++) {
      block.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  for (const auto &[key, value] : entries) {
    u32(0xDEADBEEF);
    // The lengths count the terminating NUL, which is copied with the string below: "uuid" is
    // announced as 5.
    u32(static_cast<uint32_t>(key.size() + 1));
    u32(static_cast<uint32_t>(value.size() + 1));
    block.insert(block.end(), key.c_str(), key.c_str() + key.size() + 1);
    block.insert(block.end(), value.c_str(), value.c_str() + value.size() + 1);
  }
  if (closed) {
    // The closing entry is the marker with both lengths zero.
    u32(0xDEADBEEF);
    u32(0);
    u32(0);
  }
  return block;
}

}  // namespace

// The third case shows the limit on zero runs: 130 zero sectors come back as runs of 64, 64 and 2,
// while the bytes are the same as if they were one run.
TEST(NfcDskStreamTest, RunsRoundTripAndZeroRunsStopAtSixtyFour) {
  struct Case {
    std::string pattern;
    std::vector<std::pair<uint32_t, bool>> runs;
  };
  const Case cases[] = {
      {"0000", {{4, true}}},
      {"ab00c", {{2, false}, {2, true}, {1, false}}},
      {std::string(130, '0'), {{64, true}, {64, true}, {2, true}}},
      {"a", {{1, false}}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> sectors = Sectors(c.pattern);
    // Far larger than any of the patterns needs, so the encoder has to consume the whole pattern
    // in one call.
    std::vector<uint8_t> block(1 << 20);
    uint32_t consumed = 0;
    size_t used = NfcDskEncodeRuns(sectors.data(), static_cast<uint32_t>(c.pattern.size()),
                                   block.data(), block.size(), &consumed);
    // Without the cut, the unused rest of the buffer would be decoded as further runs.
    block.resize(used);
    EXPECT_EQ(consumed, c.pattern.size());
    NfcDskRunState state = {};
    Decoded decoded;
    ASSERT_TRUE(Decode(block, &state, c.pattern.size(), &decoded)) << c.pattern;
    EXPECT_EQ(decoded.runs, c.runs) << c.pattern;
    EXPECT_EQ(decoded.bytes, sectors) << c.pattern;
  }
  // A zero run's head is 8 bytes and carries no data; bit 15 marks data.
  std::vector<uint8_t> sectors = Sectors("0a");
  std::vector<uint8_t> block(1024);
  uint32_t consumed = 0;
  EXPECT_EQ(NfcDskEncodeRuns(sectors.data(), 2, block.data(), block.size(), &consumed),
            8u + 8u + kSector);
  // The count follows the 4-byte marker, low byte first: one sector is 1, 0, with the top bit
  // clear.
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12, 1, 0, 0, 0}));
  // The data run's head starts at offset 8, right after the zero run's. Its byte 5 is the upper
  // half of the count field, so bit 15 shows there as 0x80.
  EXPECT_EQ(block[8 + 5], 0x80);
}

TEST(NfcDskStreamTest, AFullBlockLeavesTheRestForTheNextAndRunsMayContinue) {
  std::vector<uint8_t> sectors = Sectors("abc");
  // Room for a head, two sectors and 100 bytes. The third sector does not fit, and the encoder
  // must stop at a whole sector instead of filling the 100 bytes.
  std::vector<uint8_t> block(8 + 2 * kSector + 100);
  uint32_t consumed = 0;
  size_t used = NfcDskEncodeRuns(sectors.data(), 3, block.data(), block.size(), &consumed);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(used, 8 + 2 * kSector);

  // A run of three announced, two in this block and one in the next.
  std::vector<uint8_t> first(8 + 2 * kSector);
  // Bytes 4 and 5 make 0x8003: three sectors, marked as data. The first four bytes of this head
  // stay zero, and the block is still expected to decode.
  first[4] = 3;
  first[5] = 0x80;
  memcpy(first.data() + 8, sectors.data(), 2 * kSector);
  // Only the sector of 'c', with no head before it: the decoder knows from the state that these
  // bytes belong to the earlier run.
  std::vector<uint8_t> second(sectors.begin() + 2 * kSector, sectors.end());
  NfcDskRunState state = {};
  Decoded decoded;
  ASSERT_TRUE(Decode(first, &state, 3, &decoded));
  // Three sectors announced less the two delivered.
  EXPECT_EQ(state.pendingNonZero, 1u);
  ASSERT_TRUE(Decode(second, &state, 1, &decoded));
  EXPECT_EQ(decoded.bytes, sectors);
}

TEST(NfcDskStreamTest, MalformedDataBlocksAreRefusedWithinTheirBounds) {
  std::vector<uint8_t> sectors = Sectors("a0");
  std::vector<uint8_t> block(2048);
  uint32_t consumed = 0;
  // The block shrinks to 528 bytes once the encoder returns: a head and a data sector, then the
  // head of a one-sector zero run.
  block.resize(NfcDskEncodeRuns(sectors.data(), 2, block.data(), block.size(), &consumed));
  Decoded decoded;
  NfcDskRunState state = {};
  // The data sector would fit in the one sector left; the zero run after it would not, so zero
  // runs count against the limit too.
  EXPECT_FALSE(Decode(block, &state, 1, &decoded));  // more sectors than the disk has left
  std::vector<uint8_t> cut(block.begin(), block.begin() + 8 + 100);
  // Each case starts from a clean state; a run left pending by the block before would make this
  // head count as sector data.
  state = {};
  EXPECT_FALSE(Decode(cut, &state, 10, &decoded));  // the block ends inside a sector
  std::vector<uint8_t> head(block.begin(), block.begin() + 5);
  state = {};
  EXPECT_FALSE(Decode(head, &state, 10, &decoded));  // a head cut short
}

TEST(NfcDskStreamTest, MetadataEntriesMustLieInsideTheBlock) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Accepts every entry, so the refusals below come from the parser.
  auto apply = [&seen](const char *key, const char *value) {
    seen.push_back({key, value});
    return true;
  };
  std::vector<uint8_t> good = Metadata({{"uuid", "1 2"}, {"thinProvisioned", "1"}});
  EXPECT_TRUE(NfcDskParseMetadata(good.data(), good.size(), apply));
  // The closing entry is not passed on as a key and value.
  EXPECT_EQ(seen.size(), 2u);

  // The entry itself is sound, but a list that stops without its closing entry is refused.
  std::vector<uint8_t> open = Metadata({{"uuid", "1"}}, false);
  EXPECT_FALSE(NfcDskParseMetadata(open.data(), open.size(), apply));
  std::vector<uint8_t> lying = Metadata({{"uuid", "12345"}});
  // Offset 16 is the low byte of the value length, which was 6 for "12345" and its NUL.
  lying[16] = 200;  // value length past the block
  EXPECT_FALSE(NfcDskParseMetadata(lying.data(), lying.size(), apply));
  lying = Metadata({{"uuid", "12345"}});
  // Offset 12 is the low byte of the key length, 5 for "uuid". Cut to 3, the key's last byte is no
  // longer a NUL.
  lying[12] = 3;  // key length shorter than the key
  EXPECT_FALSE(NfcDskParseMetadata(lying.data(), lying.size(), apply));
}

TEST(NfcDskStreamTest, CloneProgressStopsAtAZeroMaximumAndReportsChangesOnly) {
  // With neither a record nor a maximum to divide by, the answer is false.
  EXPECT_FALSE(NfcFileDskProgressCb(nullptr, 0, 0));
  std::vector<uint32_t> heard;
  NfcFileDskProgressRecord record = {
      [](void *data, uint32_t percent) {
        static_cast<std::vector<uint32_t> *>(data)->push_back(percent);
        return percent < 50;
      },
      &heard};
  EXPECT_TRUE(NfcFileDskProgressCb(&record, 10, 100));
  EXPECT_TRUE(NfcFileDskProgressCb(&record, 10, 100));  // unchanged: not passed on
  // The listener asks to stop from 50 percent on, and its answer becomes the callback's result.
  // The 60 is still heard, as the check below shows.
  EXPECT_FALSE(NfcFileDskProgressCb(&record, 60, 100));
  EXPECT_EQ(heard, (std::vector<uint32_t>{10, 60}));
}

TEST(NfcDskStreamTest, EachCloneHearsItsOwnProgressWhateverOthersTold) {
  // Two clones side by side at the same pace, then a third after them: none is muted by a percent
  // another told last.
  bool (*listen)(void *, uint32_t) = [](void *data, uint32_t percent) {
    static_cast<std::vector<uint32_t> *>(data)->push_back(percent);
    return true;
  };
  std::vector<uint32_t> first, second, third;
  NfcFileDskProgressRecord one = {listen, &first};
  NfcFileDskProgressRecord two = {listen, &second};
  EXPECT_TRUE(NfcFileDskProgressCb(&one, 50, 100));
  EXPECT_TRUE(NfcFileDskProgressCb(&two, 50, 100));
  EXPECT_TRUE(NfcFileDskProgressCb(&one, 100, 100));
  EXPECT_TRUE(NfcFileDskProgressCb(&two, 100, 100));
  NfcFileDskProgressRecord after = {listen, &third};
  // This clone's first report is the same percent the other two told last. It is heard because the
  // last percent told is kept for each record.
  EXPECT_TRUE(NfcFileDskProgressCb(&after, 100, 100));
  EXPECT_EQ(first, (std::vector<uint32_t>{50, 100}));
  EXPECT_EQ(second, (std::vector<uint32_t>{50, 100}));
  EXPECT_EQ(third, (std::vector<uint32_t>{100}));
}
