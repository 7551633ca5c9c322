/*
 * What an NFC peer sends inside a session: a name list, a failure array, the file-data framing,
 * and a disk stream's metadata and data blocks.
 *
 * Input: up to four parts separated by "\n--\n": a name list (its first byte the count it must
 * hold), a failure array, a framed file-data message after its block (magic, length, data; then
 * the end of the stream), a disk stream block (metadata when its fifth byte is 1, else runs).
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzzTarget.h"
#include "nfcFile.h"
#include "nfcLibInt.h"

namespace {

// Passes the four parts of one input to four parsers in turn and checks that what they hand back
// stays inside the bytes they were given. No state carries from one part to the next, and the
// input counts as valid when at least one parser accepts its part. The name, metadata and run
// parsers must return pointers into the part itself, so the part strings have to outlive the
// checks. The framing goes over a socket pair instead, because its receiver reads from a session.
constexpr size_t kMaxFrameBytes = 64 * 1024;
constexpr uint32_t kFrameCapacity = 4096;
constexpr uint64_t kDiskSectors = 1 << 12;

void SetUp() {
  Nfc_Init(0, -1, -1, 200, 200, -1, -1, 1, nullptr, false);
}

// Half-open: the address one past the last byte is outside. std::string keeps a NUL of its own at
// data() + size(), and a terminator found there was not in the input.
bool Inside(const void *at, const std::string &part) {
  const char *p = static_cast<const char *>(at);
  return p >= part.data() && p < part.data() + part.size();
}

bool Frame(const std::string &bytes) {
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  // The whole frame is written before anyone reads it, so it has to fit the socket's buffer or the
  // write would block.
  size_t length = bytes.size() < kMaxFrameBytes ? bytes.size() : kMaxFrameBytes;
  FUZZ_CHECK(write(pair[1], bytes.data(), length) == static_cast<ssize_t>(length));
  // With the sending end closed, a receiver that wants more bytes than were sent meets the end of
  // the stream instead of waiting.
  close(pair[1]);
  NfcSession *session = nullptr;
  FUZZ_CHECK(NfcNet_MakeSessionFromFd(&session, false, true, pair[0], nullptr, nullptr, nullptr,
                                      nullptr) == NFC_SUCCESS);
  session->connected = false;
  std::vector<uint8_t> buffer(kFrameCapacity);
  // Goes in as the room in the buffer and comes back as the length of the message.
  uint32_t got = kFrameCapacity;
  NfcErrorCode code = NfcFile_RecvMessage(session, buffer.data(), &got);
  if (code == NFC_SUCCESS) {
    FUZZ_CHECK(got <= kFrameCapacity);
    FUZZ_CHECK(got + NFC_FILE_DATA_HEAD <= length);
  }
  Nfc_FreeSession(session);
  return code == NFC_SUCCESS;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, "\n--\n", 4);
  parts.resize(4);
  bool valid = false;

  const std::string &list = parts[0];
  if (!list.empty()) {
    // Without the cast a byte of 0xFF could widen as a signed char to 65535 instead of 255.
    uint16_t count = static_cast<uint8_t>(list[0]);
    std::vector<const char *> names(count);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(list.data()) + 1;
    if (NfcNameListParse(bytes, static_cast<uint32_t>(list.size() - 1), count, names.data())) {
      valid = true;
      for (const char *name : names) {
        FUZZ_CHECK(Inside(name, list));
        // For a last name without a NUL, strlen would stop at the string's extra one, which Inside
        // refuses.
        FUZZ_CHECK(Inside(name + strlen(name), list));
      }
    }
  }

  uint16_t indexes[64];
  size_t failed = 0;
  if (NfcFailureArrayParse(reinterpret_cast<const uint8_t *>(parts[1].data()),
                           static_cast<uint32_t>(parts[1].size()), indexes, 64, &failed)) {
    valid = true;
    // Two bytes of head and two per index: the seed's indexes 0 and 3 make 6 bytes.
    FUZZ_CHECK(failed * 2 + 2 == parts[1].size());
    for (size_t i = 0; i < failed; i++) {
      FUZZ_CHECK(indexes[i] < 64);
    }
  }

  // Frame stands first so that it runs even when an earlier part was valid.
  valid = Frame(parts[2]) || valid;

  const std::string &block = parts[3];
  const uint8_t *blockBytes = reinterpret_cast<const uint8_t *>(block.data());
  if (block.size() >= 8 && blockBytes[4] == 1) {
    valid = NfcDskParseMetadata(blockBytes, block.size(),
                                [&block](const char *key, const char *value) {
                                  FUZZ_CHECK(Inside(key, block));
                                  FUZZ_CHECK(Inside(value + strlen(value), block));
                                  return true;
                                }) ||
            valid;
  } else if (block.size() >= 8) {
    NfcDskRunState state = {};
    uint64_t delivered = 0;
    valid = NfcDskDecodeRuns(blockBytes + 8, block.size() - 8, &state, kDiskSectors,
                             [&](const uint8_t *sectors, uint32_t count, bool zero) {
                               delivered += count;
                               // A zero run has no bytes in the block, so its pointer is not
                               // looked at, though its sectors still count.
                               if (!zero && count > 0) {
                                 FUZZ_CHECK(Inside(sectors, block));
                                 FUZZ_CHECK(Inside(sectors + count * 512 - 1, block));
                               }
                               return true;
                             }) ||
            valid;
    // Checked for a refused block too, since runs may be delivered before the decoder fails.
    FUZZ_CHECK(delivered <= kDiskSectors);
  }
  return valid;
}

std::string U32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; i++) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

std::vector<std::string> Seeds() {
  const std::string cut = "\n--\n";
  const char *names[] = {"[store] a.plax", "b"};
  uint32_t length = 0;
  uint8_t *list = NfcNameListBuild(names, 2, &length);
  std::string listPart = std::string(1, '\2') + std::string(reinterpret_cast<char *>(list), length);
  free(list);
  uint16_t failedIndexes[] = {0, 3};
  uint8_t *array = NfcFailureArrayBuild(failedIndexes, 2, &length);
  std::string arrayPart(reinterpret_cast<char *>(array), length);
  free(array);
  std::string frame = U32(NFC_FILE_DATA_MAGIC) + U32(5) + "hello";
  // 5 and 2 are the sizes of "uuid" and "x" with their NULs. The explicit 7 keeps the embedded
  // NULs; a plain literal would end at the first.
  std::string metadata = U32(NFC_DSK_BLOCK_MAGIC) + U32(1) + U32(0xDEADBEEF) + U32(5) + U32(2) +
                         std::string("uuid\0x\0", 7) + U32(0xDEADBEEF) + U32(0) + U32(0);
  std::vector<uint8_t> sectors(3 * 512, 0);
  memset(sectors.data() + 512, 'z', 512);
  std::vector<uint8_t> runs(4096);
  uint32_t consumed = 0;
  runs.resize(NfcDskEncodeRuns(sectors.data(), 3, runs.data(), runs.size(), &consumed));
  std::string data = U32(NFC_DSK_BLOCK_MAGIC) + U32(0) +
                     std::string(reinterpret_cast<char *>(runs.data()), runs.size());
  return {
      listPart + cut + arrayPart + cut + frame + cut + metadata,
      std::string(1, '\0') + std::string(1, '\0') + cut + U32(255) + cut +
          U32(NFC_FILE_DATA_MAGIC) + U32(0) + cut + data,
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("nfcStream", SetUp, Run, Seeds)
