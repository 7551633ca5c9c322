/*
 * The entries of a delta-disk stream as a server applies them to a disk in place: metadata
 * blocks, and data blocks of entries (a magic, the first sector, the count, the sectors).
 *
 * Input: one byte of settings, then the stream's blocks separated by "\n--BLOCK--\n". Settings
 * bit 0 marks the delta complete once every block was taken.
 *
 * Invariants: a delta taken whole and complete leaves the disk as its entries say, in order; a
 * delta refused part-way or not complete leaves the disk as it was, sector for sector.
 */
#include <cstring>
#include <string>
#include <vector>

#include "fuzzNfc.h"
#include "fuzzTarget.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "sparseDiskTestSupport.h"

namespace {

const std::string kSeparator = "\n--BLOCK--\n";
constexpr uint32_t kDeltaMagic = 0x24681357;
constexpr uint64_t kSectors = 256;
constexpr size_t kMaxBlocks = 16;

void SetUp() {
  fuzz::SetUpNfc();
}

uint32_t U32(const std::string &bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

uint64_t U64(const std::string &bytes, size_t at) {
  return static_cast<uint64_t>(U32(bytes, at + 4)) << 32 | U32(bytes, at);
}

/* The disk as a data block's entries leave it; false when a block is not one the stream may
 * carry (then the delta must be refused). */
bool Apply(const std::string &block, std::string *disk) {
  if (block.size() < 8 || U32(block, 0) != NFC_DSK_BLOCK_MAGIC) {
    return false;
  }
  if (U32(block, 4) == 1) {
    return true;  // metadata: no sector changes
  }
  size_t at = 8;
  while (at < block.size()) {
    if (block.size() - at < 20 || U32(block, at) != kDeltaMagic) {
      return false;
    }
    uint64_t first = U64(block, at + 4);
    uint64_t count = U64(block, at + 12);
    at += 20;
    if (count > (block.size() - at) / 512 || first > kSectors || count > kSectors - first) {
      return false;
    }
    disk->replace(first * 512, count * 512, block, at, count * 512);
    at += count * 512;
  }
  return true;
}

std::string ReadDisk(const std::string &path) {
  std::string contents;
  FUZZ_CHECK(DivuVov_IsSuccess(ReadSparseTestDisk(path, 0, kSectors, &contents)));
  return contents;
}

bool Run(const uint8_t *data, size_t size) {
  if (size == 0) {
    return false;
  }
  const uint8_t settings = data[0];
  std::vector<std::string> blocks = fuzz::SplitInput(data + 1, size - 1, kSeparator, kMaxBlocks);
  fuzz::MakeNfcTree();
  const std::string path = fuzz::ScratchDirectory() + fuzz::kNfcTree + "/sparse.plax";
  const std::string before = ReadDisk(path);

  const NfcFileOps *ops = NfcFileGetOps(NFC_FILE_DELTA_DISK);
  NfcFileOptions options = {};
  void *backend = nullptr;
  char *localPath = nullptr;
  NfcErrorCode code = ops->open(path.c_str(), 0, &backend, &options, &localPath);
  free(localPath);
  if (code != NFC_SUCCESS) {
    if (backend != nullptr) {
      ops->close(backend);
    }
    FUZZ_CHECK(false);  // the tree's disk opens
  }
  std::string expected = before;
  bool taken = true;
  for (const std::string &block : blocks) {
    ssize_t written = ops->write(backend, block.data(), block.size(), nullptr, nullptr);
    bool modelTakes = Apply(block, &expected);
    if (written < 0) {
      taken = false;
      break;
    }
    // A block the model refuses is refused by the disk too.
    FUZZ_CHECK(modelTakes);
  }
  options.complete = taken && (settings & 1) != 0;
  (void)ops->close(backend);

  const std::string after = ReadDisk(path);
  if (options.complete) {
    FUZZ_CHECK(after == expected);
  } else {
    FUZZ_CHECK(after == before);
  }
  return taken;
}

std::string U32Bytes(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

std::string U64Bytes(uint64_t value) {
  return U32Bytes(static_cast<uint32_t>(value)) + U32Bytes(static_cast<uint32_t>(value >> 32));
}

std::string Entry(uint64_t first, uint64_t count, char fill) {
  return U32Bytes(kDeltaMagic) + U64Bytes(first) + U64Bytes(count) + std::string(count * 512, fill);
}

std::vector<std::string> Seeds() {
  // The blocks as the library's delta source writes them: a data block of entries, the last
  // an empty entry at the capacity.
  const std::string head = U32Bytes(NFC_DSK_BLOCK_MAGIC) + U32Bytes(0);
  const std::string block1 = head + Entry(0, 2, 'a') + Entry(16, 1, 'b');
  const std::string block2 = head + Entry(100, 3, 'c') + Entry(kSectors, 0, 0);
  return {
      std::string(1, '\1') + block1 + kSeparator + block2,
      std::string(1, '\0') + block1,
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("nfcDelta", SetUp, Run, Seeds)
