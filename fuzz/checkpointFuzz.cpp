/*
 * Checkpoint files: the header and group descriptors, then every group's items looked up (a
 * missing name first, which reads the whole group ahead) and every block read to its end in
 * uneven pieces.
 *
 * Input: the checkpoint file.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "fuzzTarget.h"

namespace {

/* Blocks larger than this are read only in part, to keep each input fast. */
constexpr uint64_t kReadLimit = 1 << 20;

// An entry is found by its name and both indexes together, so the same name with other indexes is
// a different entry: SaveSeed stores "reg" 3, -1 as "abc" and "reg" 3, 4 as "abcdef".
struct Lookup {
  const char *name;
  int32_t index1;
  int32_t index2;
};
const Lookup kItems[] = {{"eax", -1, -1}, {"reg", 3, -1}, {"reg", 3, 4}, {"x", 0, -1}};
// The first three match the blocks SaveSeed writes, so a seed reaches the reading loop; "b" is in
// none of the seeds and takes the early return there.
const Lookup kBlocks[] = {{"ram", 0, -1}, {"ram", 1, -1}, {"vga", -1, -1}, {"b", 2, 7}};

void SetUp() {}

void ReadBlock(Dumper *dumper, const Lookup &lookup) {
  uint64_t size = 0;
  if (!Dumper_BeginBlockRead(dumper, lookup.name, lookup.index1, lookup.index2, &size)) {
    return;
  }
  std::vector<uint8_t> buffer(4099);
  // The size comes from the input file, so the cut at kReadLimit bounds the time one block can
  // take whatever size it claims. A size of 0 skips the loop but still ends the block.
  uint64_t wanted = std::min(size, kReadLimit);
  uint64_t done = 0;
  while (done < wanted) {
    // Taking off done % 3 makes the pieces differ and keeps full ones off multiples of 512. For
    // 30000 bytes the first is 4099, then done % 3 stays 1 and six pieces of 4098 follow, and the
    // last is the remaining 1313.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(wanted - done, buffer.size() - done % 3));
    if (!Dumper_ReadBlockData(dumper, buffer.data(), piece)) {
      // A failed read leaves the loop rather than the function, because the block was begun and
      // still has to be ended below.
      break;
    }
    done += piece;
  }
  Dumper_EndBlockRead(dumper);
}

bool Run(const uint8_t *data, size_t size) {
  std::string path = fuzz::WriteScratchFile("input.tavo", data, size);
  Dumper *dumper = Dumper_Create();
  DumperError error = Dumper_BeginRestore(dumper, path.c_str(), false, true);
  if (error != DUMPER_ERROR_SUCCESS) {
    // A refused file must leave no groups behind, and the dumper is freed without
    // Dumper_EndRestore since the restore did not begin.
    FUZZ_CHECK(Dumper_GetGroupCount(dumper) == 0);
    Dumper_Free(dumper);
    return false;
  }
  uint32_t version = Dumper_GetVersion(dumper);
  uint32_t groups = Dumper_GetGroupCount(dumper);
  FUZZ_CHECK(version >= 7 && version <= 9);
  FUZZ_CHECK(groups <= DUMPER_MAX_GROUPS);
  for (uint32_t index = 0; index < groups; index++) {
    const char *name = Dumper_GetGroupName(dumper, index);
    FUZZ_CHECK(name != nullptr && strlen(name) <= DUMPER_GROUP_NAME_SIZE);
    // The copy keeps the name usable whatever the dumper does with its own storage while the group
    // is opened.
    std::string groupName(name);
    if (!Dumper_OpenGroup(dumper, groupName.c_str())) {
      // A group that does not open is passed over without Dumper_EndGroup, and the groups after it
      // are still tried.
      continue;
    }
    const void *itemData = nullptr;
    size_t itemLength = 0;
    FUZZ_CHECK(!DumperGetItemData(dumper, "\x01missing", 9, 9, &itemData, &itemLength));
    for (const Lookup &lookup : kItems) {
      if (DumperGetItemData(dumper, lookup.name, lookup.index1, lookup.index2, &itemData,
                            &itemLength)) {
        FUZZ_CHECK(itemLength <= DUMPER_MAX_INLINE);
      }
    }
    for (const Lookup &lookup : kBlocks) {
      ReadBlock(dumper, lookup);
    }
    Dumper_EndGroup(dumper);
  }
  Dumper_EndRestore(dumper, false);
  Dumper_Free(dumper);
  return true;
}

std::string SaveSeed(uint32_t version, int level, bool unfinished) {
  std::string path = fuzz::ScratchDirectory() + "/seed.tavo";
  Dumper *dumper = Dumper_Create();
  uint32_t value = 7;
  std::string ram(30000, '\0');
  for (size_t index = 0; index < ram.size(); index++) {
    // In each 251 bytes the first 40 repeat the values 0 to 6 and the other 211 are zero, which
    // mixes patterned data with long runs. As 251 is not a multiple of 7, the pattern starts
    // elsewhere each time: index 251 gives 6.
    ram[index] = static_cast<char>(index % 251 < 40 ? index % 7 : 0);
  }
  Dumper_BeginSave(dumper, 2, path.c_str(), level, version);
  Dumper_BeginGroup(dumper, "cpu");
  Dumper_WriteItem(dumper, "eax", -1, -1, &value, sizeof value);
  Dumper_WriteItem(dumper, "reg", 3, -1, "abc", 3);
  Dumper_WriteItem(dumper, "reg", 3, 4, "abcdef", 6);
  Dumper_EndGroup(dumper);
  Dumper_BeginGroup(dumper, "mem");
  Dumper_BeginBlock(dumper, "ram", 0, -1, 512, ram.size(), true);
  Dumper_WriteBlockData(dumper, ram.data(), ram.size());
  Dumper_EndBlock(dumper);
  Dumper_BeginBlock(dumper, "ram", 1, -1, 0, 100, false);
  Dumper_WriteBlockData(dumper, ram.data(), 100);
  Dumper_EndBlock(dumper);
  // A block with no data: ReadBlock begins and ends it without reading a byte.
  Dumper_BeginBlock(dumper, "vga", -1, -1, 0, 0, false);
  Dumper_EndBlock(dumper);
  Dumper_EndGroup(dumper);
  Dumper_EndSave(dumper, 2);
  Dumper_Free(dumper);
  std::string bytes;
  if (FILE *file = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes.append(buffer, got);
    }
    fclose(file);
  }
  // Just the first four bytes change and the rest stays as saved. The size test keeps the writes
  // inside the string, which is empty if the file could not be opened.
  if (unfinished && bytes.size() >= 4) {
    bytes[0] = '\xD3';
    bytes[1] = '\xBE';
    bytes[2] = '\xD3';
    bytes[3] = '\xBE';
  }
  return bytes;
}

std::vector<std::string> Seeds() {
  // One seed for each version that Run accepts, at differing levels, then version 9 again with its
  // first bytes replaced.
  return {SaveSeed(7, 0, false), SaveSeed(8, 6, false), SaveSeed(9, 1, false),
          SaveSeed(9, 0, true)};
}

}  // namespace

OSTREL_FUZZ_TARGET("checkpoint", SetUp, Run, Seeds)
