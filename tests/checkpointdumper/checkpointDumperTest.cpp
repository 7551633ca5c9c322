/*
 * Checkpoint files: save and restore round trips of versions 7 to 9, the group limits, item tags
 * and their indexes, blocks on both sides of the compression threshold, damaged files refused
 * without reading out of bounds, and a save cut short that leaves the old file whole.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "diskLibTestSupport.h"
#include "endianness.h"
#include "fileIO.h"

namespace {

// Lets a unique_ptr own the dumper, so an assertion that leaves a test early still frees it.
// Freeing it during a save also drops the unfinished file, as a later test shows.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

// Truncates first, so no tail of a longer earlier file survives when a test writes several
// versions to one path. The stream is closed on return, and the file is then complete for the
// dumper.
void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same length and seed give the same bytes, so tests can rebuild the expected content instead
// of keeping it. Index 14 with seed 1 gives 14 / 7 + 31 + 1 * 4 = 37.
std::string Pattern(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  for (size_t index = 0; index < length; index++) {
    /* Compressible but not trivially so. */
    bytes[index] = static_cast<char>((index / 7 + seed * 31 + (index % 13) * (index % 5)) & 0xFF);
  }
  return bytes;
}

struct BlockSpec {
  std::string name;
  // Second part of the block's key, with -1 for no index. It is also the seed of the content, so
  // blocks with different indexes differ in their bytes and a mix-up shows.
  int32_t index1;
  size_t size;
  bool compress;
  uint32_t alignment;
};

/* A file with two groups: "cpu" with inline items, "mem" with blocks. */
bool SaveStandard(const std::string &path, uint32_t version, int level,
                  const std::vector<BlockSpec> &blocks, uint32_t declaredGroups = 2) {
  DumperPtr dumper(Dumper_Create());
  uint32_t value = 0x11223344;
  // The chain stops at the first failing call, so nothing is written after a refused start. The
  // item "max" carries 61 bytes, the longest inline data, because 62 and 63 in the tag's length
  // bits mark blocks. Its temporary string lives until the whole expression ends.
  bool ok = Dumper_BeginSave(dumper.get(), declaredGroups, path.c_str(), level, version) &&
            Dumper_BeginGroup(dumper.get(), "cpu") &&
            Dumper_WriteItem(dumper.get(), "eax", -1, -1, &value, sizeof value) &&
            Dumper_WriteItem(dumper.get(), "reg", 3, -1, "three", 5) &&
            Dumper_WriteItem(dumper.get(), "reg", 3, 4, "three-four", 10) &&
            Dumper_WriteItem(dumper.get(), "empty", -1, -1, nullptr, 0) &&
            Dumper_WriteItem(dumper.get(), "max", 1, 2, Pattern(61, 1).data(), 61) &&
            Dumper_EndGroup(dumper.get()) && Dumper_BeginGroup(dumper.get(), "mem");
  for (const BlockSpec &block : blocks) {
    std::string data = Pattern(block.size, static_cast<uint32_t>(block.index1));
    // The block's full size is announced before any data. The leading ok keeps later blocks from
    // being started after a failure.
    ok = ok && Dumper_BeginBlock(dumper.get(), block.name.c_str(), block.index1, -1,
                                 block.alignment, data.size(), block.compress);
    /* In uneven pieces, as a caller streaming memory would. */
    for (size_t done = 0; ok && done < data.size();) {
      // A 700000 byte block goes out as 100000, then 100000 + 100000 % 777 = 100544 bytes, and so
      // on, with the rest as last piece. An empty block makes no data call at all.
      size_t piece = std::min<size_t>(data.size() - done, 100000 + done % 777);
      ok = Dumper_WriteBlockData(dumper.get(), data.data() + done, piece);
      done += piece;
    }
    ok = ok && Dumper_EndBlock(dumper.get());
  }
  ok = ok && Dumper_EndGroup(dumper.get());
  // Dumper_EndSave stands on the left so that it runs even after a failure and can finish or give
  // up the file; with ok first it would be skipped.
  return Dumper_EndSave(dumper.get(), dumper ? 2 : 0) && ok;
}

// Failures come back as marker strings, so a caller's comparison with the expected bytes fails and
// prints which step went wrong. After a failed read the block is left open, since the marker is
// returned before Dumper_EndBlockRead.
std::string ReadBlock(Dumper *dumper, const std::string &name, int32_t index1,
                      size_t chunk = 4096) {
  uint64_t size = 0;
  if (!Dumper_BeginBlockRead(dumper, name.c_str(), index1, -1, &size)) {
    return "<missing>";
  }
  // Allocates what the file claims as size. The damaged file that claims 2^50 bytes therefore
  // relies on Dumper_BeginBlockRead refusing it before this line.
  std::string data(size, '\0');
  for (size_t done = 0; done < size;) {
    size_t piece = std::min<size_t>(size - done, chunk);
    if (!Dumper_ReadBlockData(dumper, data.data() + done, piece)) {
      return "<read failed>";
    }
    done += piece;
  }
  EXPECT_TRUE(Dumper_EndBlockRead(dumper));
  return data;
}

uint32_t LoadLE32At(const std::string &bytes, size_t offset) {
  return Endian_LoadLE32(bytes.data() + offset);
}

class CheckpointDumperTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  TempDir dir_;
  // Declared after dir_ because members are initialised in order of declaration and this one is
  // built from the directory.
  std::string path_ = dir_ / "vm.tavo";
};

TEST_P(CheckpointDumperTest, RoundTrip) {
  uint32_t version = GetParam();
  // Version 7 has no compressed blocks and refuses a save with a level, so it runs with level 0;
  // there the compress flags below have no effect.
  int level = version >= 8 ? 6 : 0;
  // The sizes are picked for their edges: 10000 and 10001 lie on both sides of the compression
  // threshold, 700000 needs several pieces, and 0 must survive as an existing block without data.
  // The alignments mix none, small and page size.
  std::vector<BlockSpec> blocks = {{"ram", 0, 700000, true, 4096},
                                   {"ram", 1, 10000, true, 0},
                                   {"ram", 2, 10001, true, 512},
                                   {"vga", -1, 0, false, 0},
                                   {"raw", 7, 30000, false, 8}};
  ASSERT_TRUE(SaveStandard(path_, version, level, blocks));

  std::string bytes = FileBytes(path_);
  EXPECT_EQ(LoadLE32At(bytes, 0), version == 7 ? DUMPER_MAGIC_V7 : DUMPER_MAGIC);
  EXPECT_EQ(LoadLE32At(bytes, 4), version);
  EXPECT_EQ(LoadLE32At(bytes, 8), 2u);
  // The header takes 12 bytes: magic, version and group count. A descriptor has 64 bytes of name,
  // followed by 8 bytes in version 7, where the offset is 32 bits wide, or 16 later. The second
  // descriptor thus starts at 84 or 92.
  uint32_t descriptorSize = version == 7 ? 72 : 80;
  EXPECT_STREQ(bytes.c_str() + 12 + descriptorSize, "mem");
  // The save goes to a file with "~" added to its name, which must be gone once the save has
  // succeeded.
  EXPECT_EQ(access((path_ + "~").c_str(), F_OK), -1);

  DumperPtr dumper(Dumper_Create());
  ASSERT_EQ(Dumper_BeginRestore(dumper.get(), path_.c_str(), false, false), DUMPER_ERROR_SUCCESS);
  EXPECT_EQ(Dumper_GetVersion(dumper.get()), version);
  ASSERT_EQ(Dumper_GetGroupCount(dumper.get()), 2u);
  EXPECT_STREQ(Dumper_GetGroupName(dumper.get(), 0), "cpu");

  /* Blocks first, out of order, then the inline group. */
  ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "mem"));
  // The piece sizes on reading have nothing to do with those on writing. 999 does not divide 30000
  // and 65539 lies just past a power of two, so pieces end at odd places and the last one is
  // short.
  EXPECT_EQ(ReadBlock(dumper.get(), "raw", 7, 999), Pattern(30000, 7));
  EXPECT_EQ(ReadBlock(dumper.get(), "ram", 0, 65536 + 3), Pattern(700000, 0));
  EXPECT_EQ(ReadBlock(dumper.get(), "ram", 2), Pattern(10001, 2));
  EXPECT_EQ(ReadBlock(dumper.get(), "ram", 1), Pattern(10000, 1));
  EXPECT_EQ(ReadBlock(dumper.get(), "vga", -1), "");
  // A lookup that finds nothing does not spoil the restore: the group still ends well and the next
  // one opens.
  EXPECT_EQ(ReadBlock(dumper.get(), "ram", 9), "<missing>");
  EXPECT_TRUE(Dumper_EndGroup(dumper.get()));

  ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "cpu"));
  char text[16] = {};
  // Items are looked up by name and both indexes, not by position, so the later "reg" can be read
  // before the earlier one and "eax" last.
  EXPECT_TRUE(Dumper_ReadItem(dumper.get(), "reg", 3, 4, text, 10));
  EXPECT_EQ(std::string(text, 10), "three-four");
  EXPECT_TRUE(Dumper_ReadItem(dumper.get(), "reg", 3, -1, text, 5));
  EXPECT_EQ(std::string(text, 5), "three");
  uint32_t value = 0;
  EXPECT_TRUE(Dumper_ReadItem(dumper.get(), "eax", -1, -1, &value, sizeof value));
  EXPECT_EQ(value, 0x11223344u);
  const void *data = nullptr;
  // Starts at a wrong value so that the 0 expected for the empty item must have been stored by the
  // call.
  size_t length = 99;
  EXPECT_TRUE(DumperGetItemData(dumper.get(), "empty", -1, -1, &data, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(DumperGetItemData(dumper.get(), "max", 1, 2, &data, &length));
  EXPECT_EQ(std::string(static_cast<const char *>(data), length), Pattern(61, 1));
  /* Wrong indexes, a wrong length and a block name are not this item. */
  EXPECT_FALSE(Dumper_ReadItem(dumper.get(), "reg", 4, 3, text, 10));
  // The length has to match exactly: "eax" holds 4 bytes, and asking for 3 is refused instead of
  // giving a part.
  EXPECT_FALSE(Dumper_ReadItem(dumper.get(), "eax", -1, -1, text, 3));
  EXPECT_FALSE(DumperGetItemData(dumper.get(), "ram", 0, -1, &data, &length));
  EXPECT_TRUE(Dumper_EndGroup(dumper.get()));
  EXPECT_FALSE(Dumper_OpenGroup(dumper.get(), "disk"));
  // Still true after the failed lookups above. Asking for something absent is an ordinary answer,
  // whereas failed reads of a block's data make this call return false.
  EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));
}

INSTANTIATE_TEST_SUITE_P(Versions, CheckpointDumperTest, ::testing::Values(7u, 8u, 9u));

/* The tag's bits: name length, index count (an index of -1 not stored), data length or kind. */
TEST(CheckpointDumper, TagsCarryTheirIndexes) {
  TempDir dir;
  std::string path = dir / "tags.tavo";
  ASSERT_TRUE(SaveStandard(path, 8, 0, {{"b", 2, 5, false, 0}}));
  std::string bytes = FileBytes(path);
  // Items of the first group follow the descriptors directly: 12 + 2 * 80 = 172.
  size_t itemsStart = 12 + 2 * 80;
  struct Expected {
    size_t offset;
    uint16_t tag;
    std::vector<uint32_t> indexes;
  };
  /* "eax" (4 bytes, no index), "reg" [3] (5 bytes), "reg" [3, 4] (10 bytes). */
  size_t first = itemsStart;
  size_t second = first + 2 + 3 + 4;
  // An item is a 2 byte tag, the name without terminator, 4 bytes for each stored index, then the
  // data. So "eax" at 172 takes 2 + 3 + 4 = 9 bytes, the first "reg" starts at 181 and the second
  // at 195.
  size_t third = second + 2 + 3 + 4 + 5;
  const Expected expected[] = {
      {first, 3 << 8 | 0 << 6 | 4, {}},
      {second, 3 << 8 | 1 << 6 | 5, {3}},
      {third, 3 << 8 | 2 << 6 | 10, {3, 4}},
  };
  for (const Expected &item : expected) {
    SCOPED_TRACE(item.offset);
    // For the item at 195 the tag is 3 * 256 + 2 * 64 + 10 = 906: a three letter name, two
    // indexes, ten bytes.
    EXPECT_EQ(Endian_LoadLE16(bytes.data() + item.offset), item.tag);
    for (size_t index = 0; index < item.indexes.size(); index++) {
      // The 5 skips the tag and the three letter name; all names tested here have that length.
      EXPECT_EQ(LoadLE32At(bytes, item.offset + 5 + 4 * index), item.indexes[index]);
    }
  }
}

TEST(CheckpointDumper, CompressionFollowsTheThreshold) {
  struct Case {
    uint32_t version;
    int level;
    size_t size;
    bool compress;
    uint8_t kind; /* 62 compressed, 63 as is */
  };
  // Compression takes four things together: version 8 or later, a level above 0, the block's own
  // flag and more than 10000 bytes. Each row stored as is lacks at least one of them.
  const Case cases[] = {
      {8, 6, 10000, true, 63}, {8, 6, 10001, true, 62},  {9, 1, 10001, true, 62},
      {8, 0, 10001, true, 63}, {8, 6, 10001, false, 63}, {7, 0, 10001, true, 63},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testing::Message() << "version " << testCase.version << " level " << testCase.level
                                    << " size " << testCase.size);
    TempDir dir;
    std::string path = dir / "c.tavo";
    ASSERT_TRUE(SaveStandard(path, testCase.version, testCase.level,
                             {{"blk", 1, testCase.size, testCase.compress, 0}}));
    std::string bytes = FileBytes(path);
    uint32_t descriptorSize = testCase.version == 7 ? 72 : 80;
    // The descriptor's offset follows the 64 byte name and is 32 bits wide in version 7, 64 bits
    // later. Reading 64 bits in version 7 would take in the field behind it.
    uint64_t memOffset = testCase.version == 7
                             ? LoadLE32At(bytes, 12 + descriptorSize + 64)
                             : Endian_LoadLE64(bytes.data() + 12 + descriptorSize + 64);
    uint16_t tag = Endian_LoadLE16(bytes.data() + memOffset);
    // The low six bits hold the inline length up to 61, or one of the two block kinds.
    EXPECT_EQ(tag & 0x3F, testCase.kind);
    if (testCase.kind == 62) {
      // Behind the tag, the name "blk" and its one index, 2 + 3 + 4 = 9 bytes, a compressed block
      // has two 64-bit numbers: the stored size first, then the size after decompression.
      uint64_t stored = Endian_LoadLE64(bytes.data() + memOffset + 2 + 3 + 4);
      uint64_t size = Endian_LoadLE64(bytes.data() + memOffset + 2 + 3 + 4 + 8);
      EXPECT_EQ(size, testCase.size);
      EXPECT_LT(stored, size);
    }
    DumperPtr dumper(Dumper_Create());
    ASSERT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), false, false), DUMPER_ERROR_SUCCESS);
    ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "mem"));
    EXPECT_EQ(ReadBlock(dumper.get(), "blk", 1), Pattern(testCase.size, 1));
    EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));
  }
  /* Version 7 cannot hold compressed blocks at all. */
  TempDir dir;
  DumperPtr dumper(Dumper_Create());
  EXPECT_FALSE(Dumper_BeginSave(dumper.get(), 1, (dir / "v7.tavo").c_str(), 6, 7));
}

TEST(CheckpointDumper, ReadingPastTheBlockFails) {
  TempDir dir;
  std::string path = dir / "b.tavo";
  ASSERT_TRUE(SaveStandard(path, 9, 6, {{"blk", 1, 50000, true, 0}, {"raw", 2, 100, false, 0}}));
  for (const char *name : {"blk", "raw"}) {
    SCOPED_TRACE(name);
    DumperPtr dumper(Dumper_Create());
    ASSERT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), false, false), DUMPER_ERROR_SUCCESS);
    ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "mem"));
    uint64_t size = 0;
    ASSERT_TRUE(
        Dumper_BeginBlockRead(dumper.get(), name, std::string(name) == "blk" ? 1 : 2, -1, &size));
    // One byte larger than the block, so the refused request would still fit into this buffer, and
    // the refusal is due to the block's end.
    std::vector<char> buffer(size + 1);
    EXPECT_FALSE(Dumper_ReadBlockData(dumper.get(), buffer.data(), size + 1));
    // The failed read is remembered, and ending the restore reports it. This holds for the
    // compressed block and for the one stored as is.
    EXPECT_FALSE(Dumper_EndRestore(dumper.get(), false));
  }
}

// A copy keeps every item (inline, stored, compressed, aligned) and replaces or adds one block.
TEST(CheckpointDumper, CopiesKeepEveryItemAndReplaceOne) {
  TempDir dir;
  std::string path = dir / "s.tavo";
  ASSERT_TRUE(SaveStandard(
      path, 9, 6,
      {{"blk", 1, 50000, true, 0}, {"raw", 2, 100, false, 0}, {"page", 3, 9000, false, 4096}}));
  for (const char *item : {"raw", "added"}) {
    SCOPED_TRACE(item);
    std::string copy = dir / (std::string(item) + ".tavo");
    // Two dumpers work at the same time, one restoring and one saving, as the copy streams from
    // one file to the other.
    DumperPtr source(Dumper_Create());
    DumperPtr target(Dumper_Create());
    ASSERT_EQ(Dumper_BeginRestore(source.get(), path.c_str(), false, false), DUMPER_ERROR_SUCCESS);
    ASSERT_TRUE(Dumper_BeginSave(target.get(), 2, copy.c_str(), 6, 9));
    // The copy opens and closes the target's groups itself, which is why this test begins none;
    // the target only needs its start, with two declared groups, and its end.
    EXPECT_TRUE(Dumper_CopyTo(source.get(), target.get(), "mem", item, "new data", 8));
    EXPECT_TRUE(Dumper_EndSave(target.get(), 2));
    EXPECT_TRUE(Dumper_EndRestore(source.get(), false));

    DumperPtr dumper(Dumper_Create());
    ASSERT_EQ(Dumper_BeginRestore(dumper.get(), copy.c_str(), false, false), DUMPER_ERROR_SUCCESS);
    ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "cpu"));
    char reg[10];
    EXPECT_TRUE(Dumper_ReadItem(dumper.get(), "reg", 3, 4, reg, 10));
    EXPECT_EQ(std::string(reg, 10), "three-four");
    // Opened while "cpu" is still the current group: a restore can move on without ending the
    // group before.
    ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "mem"));
    EXPECT_EQ(ReadBlock(dumper.get(), "blk", 1), Pattern(50000, 1));
    EXPECT_EQ(ReadBlock(dumper.get(), "page", 3), Pattern(9000, 3));
    EXPECT_EQ(ReadBlock(dumper.get(), "raw", 2), Pattern(100, 2)); /* indexed: not replaced */
    // The new data is stored without indexes, so it is found with -1. In the first round it stands
    // beside the indexed "raw" read above.
    EXPECT_EQ(ReadBlock(dumper.get(), item, -1), "new data");
    EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));
  }
}

TEST(CheckpointDumper, GroupLimits) {
  struct Case {
    uint32_t version;
    uint32_t limit;
  };
  for (const Case &testCase : {Case{7, 96}, Case{8, 192}, Case{9, 1200}}) {
    SCOPED_TRACE(testCase.version);
    TempDir dir;
    std::string path = dir / "g.tavo";
    DumperPtr refused(Dumper_Create());
    // A declared count over the version's limit is refused at the start, before any group is
    // written.
    EXPECT_FALSE(
        Dumper_BeginSave(refused.get(), testCase.limit + 1, path.c_str(), 0, testCase.version));
    /* Without a declared count, the version's limit stops the next group. */
    DumperPtr dumper(Dumper_Create());
    // A count of 0 means that none is declared. The loop then fills the file right up to the
    // limit, which must still work.
    ASSERT_TRUE(Dumper_BeginSave(dumper.get(), 0, path.c_str(), 0, testCase.version));
    for (uint32_t group = 0; group < testCase.limit; group++) {
      std::string name = "g" + std::to_string(group);
      ASSERT_TRUE(Dumper_BeginGroup(dumper.get(), name.c_str()));
      ASSERT_TRUE(Dumper_WriteItem(dumper.get(), "n", -1, -1, &group, sizeof group));
      ASSERT_TRUE(Dumper_EndGroup(dumper.get()));
    }
    EXPECT_FALSE(Dumper_BeginGroup(dumper.get(), "over"));
    // The number passed is the number of groups really written, but the refused extra group has
    // already failed the save.
    EXPECT_FALSE(Dumper_EndSave(dumper.get(), testCase.limit));
  }
  /* Unknown versions. */
  TempDir dir;
  // The values next to the supported range of 7 to 9 on either side.
  for (uint32_t version : {6u, 10u}) {
    DumperPtr dumper(Dumper_Create());
    EXPECT_FALSE(Dumper_BeginSave(dumper.get(), 1, (dir / "v.tavo").c_str(), 0, version));
  }
}

TEST(CheckpointDumper, DeclaredGroupCountIsKept) {
  TempDir dir;
  std::string path = dir / "d.tavo";
  /* One group more than declared would overwrite the first group's items. */
  DumperPtr over(Dumper_Create());
  ASSERT_TRUE(Dumper_BeginSave(over.get(), 1, path.c_str(), 0, 8));
  ASSERT_TRUE(Dumper_BeginGroup(over.get(), "a"));
  ASSERT_TRUE(Dumper_EndGroup(over.get()));
  EXPECT_FALSE(Dumper_BeginGroup(over.get(), "b"));
  // The count agrees with the declared one, yet the save fails because the refused second group is
  // remembered.
  EXPECT_FALSE(Dumper_EndSave(over.get(), 1));
  /* Fewer than declared. */
  DumperPtr under(Dumper_Create());
  ASSERT_TRUE(Dumper_BeginSave(under.get(), 3, path.c_str(), 0, 8));
  ASSERT_TRUE(Dumper_BeginGroup(under.get(), "a"));
  ASSERT_TRUE(Dumper_EndGroup(under.get()));
  LogCapture log;
  // The check compares with the count declared at the start, not with the argument, which is right
  // here: one group was written. The failed save must leave no file under the final name either.
  EXPECT_FALSE(Dumper_EndSave(under.get(), 1));
  EXPECT_TRUE(log.Saw("Expected 3 groups, but got 1."));
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(CheckpointDumper, UnfinishedAndUsedFiles) {
  TempDir dir;
  std::string path = dir / "u.tavo";
  ASSERT_TRUE(SaveStandard(path, 8, 0, {}));
  std::string bytes = FileBytes(path);
  std::string unfinished = bytes;
  // Changes just the first four bytes, so the refusal below is due to the magic and not to other
  // damage.
  Endian_StoreLE32(unfinished.data(), DUMPER_MAGIC_UNFINISHED);
  WriteFile(path, unfinished);
  DumperPtr dumper(Dumper_Create());
  EXPECT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), false, false), DUMPER_ERROR_BAD_MAGIC);
  // The last argument accepts the unfinished mark. The same dumper is used again after its failed
  // start, so a refusal must leave it ready for another file.
  ASSERT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), false, true), DUMPER_ERROR_SUCCESS);
  EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));

  /* A restore that marks the file makes it unusable for the next one. */
  WriteFile(path, bytes);
  ASSERT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), true, false), DUMPER_ERROR_SUCCESS);
  EXPECT_TRUE(Dumper_EndRestore(dumper.get(), true));
  EXPECT_EQ(LoadLE32At(FileBytes(path), 0), DUMPER_MAGIC_USED);
  // Accepting unfinished files does not extend to used ones, so the flag makes no difference here.
  EXPECT_EQ(Dumper_BeginRestore(dumper.get(), path.c_str(), false, true), DUMPER_ERROR_BAD_MAGIC);
  EXPECT_EQ(Dumper_BeginRestore(dumper.get(), (dir / "none").c_str(), false, false),
            DUMPER_ERROR_CANT_OPEN);
}

/*
 * Damaged files: each change to a good file is refused, at the start or when the damaged group is
 * read, and nothing is read outside the file or its group (the sanitizer sees any overrun).
 */
TEST(CheckpointDumper, DamagedFilesAreRefused) {
  TempDir dir;
  std::string path = dir / "good.tavo";
  ASSERT_TRUE(SaveStandard(path, 8, 6, {{"blk", 1, 40000, true, 0}, {"raw", 2, 300, false, 0}}));
  const std::string good = FileBytes(path);
  const size_t cpuDescriptor = 12;
  const size_t memDescriptor = 12 + 80;
  const uint64_t cpuOffset = Endian_LoadLE64(good.data() + cpuDescriptor + 64);
  const uint64_t memOffset = Endian_LoadLE64(good.data() + memDescriptor + 64);
  const uint64_t memSize = Endian_LoadLE64(good.data() + memDescriptor + 72);
  // Skips the tag, the name "blk" and one index. From here come the stored size at +0, the
  // decompressed size at +8, the pad length at +16 and the data from +18.
  const size_t blkSizes = memOffset + 2 + 3 + 4;

  using Change = std::function<void(std::string &)>;
  // The returned functions copy position and value, since they run long after this call has
  // returned.
  auto store32 = [](size_t at, uint32_t value) {
    return [=](std::string &bytes) { Endian_StoreLE32(bytes.data() + at, value); };
  };
  auto store64 = [](size_t at, uint64_t value) {
    return [=](std::string &bytes) { Endian_StoreLE64(bytes.data() + at, value); };
  };
  auto store16 = [](size_t at, uint16_t value) {
    return [=](std::string &bytes) { Endian_StoreLE16(bytes.data() + at, value); };
  };
  struct Case {
    const char *name;
    Change change;
    DumperError begin;    /* expected from Dumper_BeginRestore */
    // Damage in the header or the descriptors is noticed at the start. Damage inside a group shows
    // when that group is read, so such cases name the group to try.
    const char *badGroup; /* when begin succeeds: the group whose reading fails */
  };
  // Some values pass one check to reach the next. 193 groups break version 8's limit of 192, while
  // 150 are allowed but would need descriptors up to 12 + 150 * 80 = 12012, far into the item
  // data. The size close to 2^64 makes offset plus size wrap to a small number, so a plain
  // comparison of the sum would accept it.
  const Case cases[] = {
      {"bad magic", store32(0, 0x12345678), DUMPER_ERROR_BAD_MAGIC, nullptr},
      {"short header", [](std::string &b) { b.resize(7); }, DUMPER_ERROR_BAD_MAGIC, nullptr},
      {"version 6", store32(4, 6), DUMPER_ERROR_NEWER_VERSION, nullptr},
      {"version 10", store32(4, 10), DUMPER_ERROR_NEWER_VERSION, nullptr},
      {"v7 magic on v8", store32(0, DUMPER_MAGIC_V7), DUMPER_ERROR_BAD_FORMAT, nullptr},
      {"v8 magic on v7", store32(4, 7), DUMPER_ERROR_BAD_FORMAT, nullptr},
      {"too many groups", store32(8, 193), DUMPER_ERROR_BAD_FORMAT, nullptr},
      {"descriptors cut", [](std::string &b) { b.resize(100); }, DUMPER_ERROR_BAD_FORMAT, nullptr},
      {"group count past descriptors", store32(8, 150), DUMPER_ERROR_CORRUPT, nullptr},
      {"offset past file", store64(memDescriptor + 64, uint64_t{1} << 40), DUMPER_ERROR_CORRUPT,
       nullptr},
      {"offset into descriptors", store64(cpuDescriptor + 64, 20), DUMPER_ERROR_CORRUPT, nullptr},
      {"size past file", store64(memDescriptor + 72, memSize + 1000000), DUMPER_ERROR_CORRUPT,
       nullptr},
      {"size wraps", store64(memDescriptor + 72, ~uint64_t{0} - 5), DUMPER_ERROR_CORRUPT, nullptr},
      {"name length 0", store16(cpuOffset, 0 << 8 | 4), DUMPER_ERROR_SUCCESS, "cpu"},
      {"index count 3", store16(cpuOffset, 3 << 8 | 3 << 6 | 4), DUMPER_ERROR_SUCCESS, "cpu"},
      {"inline past group", store16(cpuOffset, 63 << 8 | 61), DUMPER_ERROR_SUCCESS, "cpu"},
      {"stored size past group", store64(blkSizes, memSize), DUMPER_ERROR_SUCCESS, "mem"},
      {"huge data size", store64(blkSizes + 8, uint64_t{1} << 50), DUMPER_ERROR_SUCCESS, "mem"},
      {"pad past group", store16(blkSizes + 16, 0xFFFF), DUMPER_ERROR_SUCCESS, "mem"},
      {"garbled stream",
       [&](std::string &b) {
         // Begins behind both sizes and the pad length. These stay valid, so the failure has to
         // come from decompressing the data.
         for (size_t at = blkSizes + 18; at < blkSizes + 60; at++) b[at] = '\x55';
       },
       DUMPER_ERROR_SUCCESS, "mem"},
      {"file cut in group", [&](std::string &b) { b.resize(memOffset + 40); }, DUMPER_ERROR_CORRUPT,
       nullptr},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Starts again from the good bytes for each case, so that changes do not add up.
    std::string bytes = good;
    testCase.change(bytes);
    std::string damaged = dir / "damaged.tavo";
    WriteFile(damaged, bytes);
    DumperPtr dumper(Dumper_Create());
    DumperError error = Dumper_BeginRestore(dumper.get(), damaged.c_str(), false, false);
    EXPECT_EQ(error, testCase.begin);
    if (error != DUMPER_ERROR_SUCCESS) {
      continue;
    }
    ASSERT_NE(testCase.badGroup, nullptr);
    // Opening the damaged group is expected to succeed; the damage is reported by the read that
    // follows.
    ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), testCase.badGroup));
    bool read;
    if (std::string(testCase.badGroup) == "cpu") {
      char text[16];
      // The changed tag is the first one of the group and this item is the third, so the search
      // has to get past the damage to reach it.
      read = Dumper_ReadItem(dumper.get(), "reg", 3, 4, text, 10);
    } else {
      // A marker string from ReadBlock and wrong bytes both count as a failed read.
      read = ReadBlock(dumper.get(), "blk", 1) == Pattern(40000, 1);
    }
    EXPECT_FALSE(read);
    EXPECT_FALSE(Dumper_EndRestore(dumper.get(), false));
  }
}

/* A save cut short by the file-size limit fails and leaves the previous file as it was. */
TEST(CheckpointDumper, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / "keep.tavo";
  ASSERT_TRUE(SaveStandard(path, 9, 0, {{"blk", 1, 1000, false, 0}}));
  std::string before = FileBytes(path);
  // The limit is set in a child because a lowered hard limit can't be raised again by an ordinary
  // process and would hamper later tests.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Going over the limit raises this signal, which would kill the child by default. Ignored, it
    // lets the write fail with an error that the save has to handle.
    signal(SIGXFSZ, SIG_IGN);
    // 200000 bytes are less than the 500000 byte block, which is saved uncompressed, so the limit
    // is hit in the middle of the data.
    struct rlimit limit = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Leaves without running destructors or exit handlers: the child has a copy of the directory
    // object, and destroying it would delete files the parent still compares. Status 1 stands for
    // the failed save expected here.
    _exit(SaveStandard(path, 9, 0, {{"blk", 1, 500000, false, 0}}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(access((path + "~").c_str(), F_OK), -1);

  /* A dumper freed in the middle of a save also leaves it. */
  DumperPtr dumper(Dumper_Create());
  ASSERT_TRUE(Dumper_BeginSave(dumper.get(), 1, path.c_str(), 0, 9));
  ASSERT_TRUE(Dumper_BeginGroup(dumper.get(), "cpu"));
  // Frees the dumper through its deleter with a group still open and no Dumper_EndSave. That must
  // remove the "~" file and keep its hands off the old one.
  dumper.reset();
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(access((path + "~").c_str(), F_OK), -1);
}

/* The default opener on its own: a missing file is created, an existing one modified in place. */
TEST(CheckpointDumper, DefaultOpenerModifiesInPlace) {
  TempDir dir;
  std::string path = dir / "open.tavo";
  {
    // The inner block frees this dumper before the file is opened a second time.
    DumperPtr dumper(Dumper_Create());
    LogCapture log;
    ASSERT_NE(Dumper_DefaultFileOpen(dumper.get(), path.c_str(), true, 0, nullptr), nullptr);
    EXPECT_TRUE(log.Saw("Creating checkpoint file"));
    // A null path makes the save use the file the opener has just attached to the dumper, so the
    // opener must be called first. The restore below works the same way.
    ASSERT_TRUE(Dumper_BeginSave(dumper.get(), 1, nullptr, 0, 8));
    ASSERT_TRUE(Dumper_BeginGroup(dumper.get(), "g"));
    ASSERT_TRUE(Dumper_WriteItem(dumper.get(), "i", -1, -1, "x", 1));
    ASSERT_TRUE(Dumper_EndGroup(dumper.get()));
    ASSERT_TRUE(Dumper_EndSave(dumper.get(), 1));
  }
  DumperPtr dumper(Dumper_Create());
  LogCapture log;
  ASSERT_NE(Dumper_DefaultFileOpen(dumper.get(), path.c_str(), true, 0, nullptr), nullptr);
  EXPECT_TRUE(log.Saw("Modifying checkpoint file"));
  ASSERT_EQ(Dumper_BeginRestore(dumper.get(), nullptr, true, false), DUMPER_ERROR_SUCCESS);
  ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "g"));
  char value = 0;
  EXPECT_TRUE(Dumper_ReadItem(dumper.get(), "i", -1, -1, &value, 1));
  EXPECT_EQ(value, 'x');
  EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));
  // With the third argument false a missing file is not created, and the result is null.
  EXPECT_EQ(Dumper_DefaultFileOpen(dumper.get(), (dir / "none").c_str(), false,
                                   FILEIO_OPEN_ACCESS_READ, nullptr),
            nullptr);
}

TEST(CheckpointDumper, ErrorStrings) {
  EXPECT_STREQ(Dumper_ErrorString(DUMPER_ERROR_SUCCESS), "The operation completed successfully.");
  EXPECT_STREQ(Dumper_ErrorString(DUMPER_ERROR_COMPRESS),
               "@&!*@*@(msg.dumper.error.compress)Compression error");
  EXPECT_STREQ(Dumper_ErrorString(DUMPER_ERROR_CORRUPT),
               "@&!*@*@(msg.dumper.error.corrupt)Corruption detected");
  // A number outside the known errors gets a fixed text instead of null, so the result can be
  // printed without a check.
  EXPECT_STREQ(Dumper_ErrorString(99), "Unknown dumper error.");
}

}  // namespace
