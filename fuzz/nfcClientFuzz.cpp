/*
 * What an NFC server answers a client: the replies of the file server to an open, to multi-reads
 * (their data, deflated or not), multi-writes and single I/O, metadata keys and values and key
 * lists, the allocation bitmap, digest hashes and extent checksums; and the two lines of session
 * pairing over an authorization-service connection (the session id and the role).
 *
 * Input: up to three parts separated by "\n--PAIR--\n": the server's whole stream for a fixed
 * client conversation, a session-id message, a role line.
 *
 * Invariants: what a call returns as a success is whole: a read batch gives every request its
 * bytes, a key list has its count of keys, a bitmap and hashes are there with their sizes; a
 * session id taken is not empty and holds neither a NUL nor a newline; a role line taken is the
 * text "ISSERVER " and a digit or other character, then a newline.
 */
#include <cstring>
#include <string>
#include <vector>

#include "bitvector.h"
#include "fuzzNfc.h"
#include "fuzzTarget.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"

namespace {

constexpr size_t kMaxServerBytes = 256 * 1024;
const std::string kSeparator = "\n--PAIR--\n";

void SetUp() {
  fuzz::SetUpNfc();
}

struct Outcome {
  bool opened = false;
  bool anyReply = false;
};

void Read(NfcSession *session, bool compress, Outcome *outcome) {
  const struct {
    uint64_t offset;
    uint32_t length;
  } wanted[] = {{0, 4096}, {8192, 512}, {65536, 1024}};
  NfcFssrvrMultiIO *batch = NfcFssrvr_CreateMultiIO(false, compress);
  for (const auto &want : wanted) {
    FUZZ_CHECK(NfcFssrvr_AddRead(batch, want.offset, want.length));
  }
  uint64_t subCode = 0;
  if (NfcFssrvr_DoMultiIO(batch, session, &subCode) == NFC_SUCCESS) {
    outcome->anyReply = true;
    uint64_t offset = 0;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    size_t index = 0;
    while (NfcFssrvr_GetNextResult(batch, &offset, &length, &data)) {
      FUZZ_CHECK(index < 3);
      FUZZ_CHECK(offset == wanted[index].offset && length == wanted[index].length);
      FUZZ_CHECK(data != nullptr);
      volatile uint8_t sum = 0;
      for (uint32_t i = 0; i < length; i++) {
        sum = sum + data[i];  // every byte of a result is there to read
      }
      index++;
    }
    FUZZ_CHECK(index == 3);
  }
  NfcFssrvr_FreeMultiIO(batch);
}

void Conversation(NfcSession *session, Outcome *outcome) {
  uint64_t subCode = 0;
  NfcFssrvrOpenAccess access = {0, 0};
  NfcFssrvrOpenReply reply = {};
  if (NfcFssrvrClientOpen(session, (fuzz::kNfcTree + "/sparse.plax").c_str(),
                          NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply, &subCode) != NFC_SUCCESS) {
    return;
  }
  outcome->opened = true;
  Read(session, false, outcome);
  Read(session, true, outcome);
  std::vector<uint8_t> data(2048, 0x11);
  NfcFssrvrMultiIO *writes = NfcFssrvr_CreateMultiIO(true, true);
  FUZZ_CHECK(NfcFssrvr_AddWrite(writes, 16384, 2048, data.data()));
  FUZZ_CHECK(NfcFssrvr_AddWrite(writes, 20480, 512, data.data()));
  (void)NfcFssrvr_DoMultiIO(writes, session, &subCode);
  NfcFssrvr_FreeMultiIO(writes);
  std::vector<uint8_t> sector(512 + 16, 0xEE);
  if (NfcFssrvr_IO(session, false, 512, 512, sector.data(), &subCode) == NFC_SUCCESS) {
    outcome->anyReply = true;
  }
  for (size_t i = 512; i < sector.size(); i++) {
    FUZZ_CHECK(sector[i] == 0xEE);
  }
  (void)NfcFssrvr_IO(session, true, 1024, 512, sector.data(), &subCode);
  (void)NfcFssrvr_DDBSet(session, "fuzz.key", "value", &subCode);
  char *value = nullptr;
  if (NfcFssrvr_DDBGet(session, "fuzz.key", &value, &subCode) == NFC_SUCCESS && value != nullptr) {
    FUZZ_CHECK(strlen(value) < kMaxServerBytes);
  }
  free(value);
  NfcFssrvrKeyList keys = {};
  if (NfcFssrvr_DDBEnum(session, &keys) == NFC_SUCCESS) {
    FUZZ_CHECK(keys.count <= NFC_FSSRVR_MAX_DDB_KEYS);
    FUZZ_CHECK((keys.count == 0) == (keys.keys == nullptr));
    for (uint32_t i = 0; i < keys.count; i++) {
      FUZZ_CHECK(keys.keys[i] != nullptr);
      FUZZ_CHECK(strlen(keys.keys[i]) < kMaxServerBytes);
    }
    NfcFssrvr_FreeKeyList(&keys);
  }
  (void)NfcFssrvr_DDBRemove(session, "fuzz.key", &subCode);
  uint64_t chunkSize = 0;
  BitVector *bitmap = nullptr;
  if (NfcFssrvr_GetAllocatedSectorChunks(session, 0, 0, &chunkSize, &bitmap, &subCode) ==
      NFC_SUCCESS) {
    FUZZ_CHECK(bitmap != nullptr);
    FUZZ_CHECK(bitmap->numWords == (bitmap->numBits + 31) / 32);
    (void)BitVector_Count(bitmap);
  }
  BitVector_Free(bitmap);
  const NfcFssrvrExtent checked[] = {{0, 4096}, {8192, 512}};
  uint8_t sums[2 * NFC_FSSRVR_MD5_SIZE + 16];
  memset(sums, 0xEE, sizeof sums);
  (void)NfcFssrvr_GetExtentChecksums(session, 2, checked, NFC_FSSRVR_CHECKSUM_MD5, sums, &subCode);
  for (size_t i = 2 * NFC_FSSRVR_MD5_SIZE; i < sizeof sums; i++) {
    FUZZ_CHECK(sums[i] == 0xEE);
  }
  (void)NfcFssrvr_Unmap(session, 200, 16, &subCode);
  const uint64_t offsets[] = {0, 65536};
  uint32_t hashLength = 0;
  uint8_t *hashes = nullptr;
  if (NfcFssrvr_DigestGetHashByOffset(session, 2, offsets, &hashLength, &hashes, &subCode) ==
          NFC_SUCCESS &&
      hashes != nullptr) {
    FUZZ_CHECK(hashLength > 0);
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < 2 * hashLength; i++) {
      sum = sum + hashes[i];
    }
  }
  free(hashes);
  (void)NfcFssrvr_Close(session, &subCode);
}

bool Pairing(const std::string &message, const std::string &role) {
  bool valid = false;
  if (message.size() < 128) {
    char *id = NfcParseSessionIdMessage(message.data(), static_cast<uint32_t>(message.size()));
    if (id != nullptr) {
      valid = true;
      FUZZ_CHECK(message.compare(0, 10, "SESSIONID ") == 0);
      FUZZ_CHECK(id[0] != '\0');
      FUZZ_CHECK(strlen(id) + 11 == message.size());
      FUZZ_CHECK(strchr(id, '\n') == nullptr);
      free(id);
    }
  }
  if (role.size() == 11) {
    bool peerIsServer = false;
    if (NfcParseRoleLine(role.data(), &peerIsServer)) {
      valid = true;
      FUZZ_CHECK(role.compare(0, 9, "ISSERVER ") == 0 && role[10] == '\n');
      FUZZ_CHECK(peerIsServer == (role[9] == '0'));
    }
  }
  return valid;
}

bool Run(const uint8_t *data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitInput(data, size, kSeparator, 3);
  parts.resize(3);
  if (parts[0].size() > kMaxServerBytes) {
    parts[0].resize(kMaxServerBytes);
  }
  Outcome outcome;
  fuzz::ClientNfc(parts[0], [&outcome](NfcSession *session) { Conversation(session, &outcome); });
  bool paired = Pairing(parts[1], parts[2]);
  return (outcome.opened && outcome.anyReply) || paired;
}

std::vector<std::string> Seeds() {
  std::string toServer;
  std::string toClient;
  fuzz::MakeNfcTree();
  Outcome outcome;
  fuzz::RecordNfc([&outcome](NfcSession *session) { Conversation(session, &outcome); }, &toServer,
                  &toClient);
  return {
      toClient + kSeparator + "SESSIONID 1702480000.7\n" + kSeparator + "ISSERVER 0\n",
      std::string() + kSeparator + "SESSIONID 42.1\n" + kSeparator + "ISSERVER 1\n",
  };
}

}  // namespace

OSTREL_FUZZ_TARGET("nfcClient", SetUp, Run, Seeds)
