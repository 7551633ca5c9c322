/*
 * What an NFC client sends a server: the dispatcher's messages (puts and gets of every file kind,
 * files-information records, file operations, the client's error reports, rate control, pings)
 * and, once a file is open for block access, the file server's requests (single and multi reads
 * and writes, compressed or not, checksum extents, digest offsets, metadata keys and values,
 * the allocation bitmap, unmaps).
 *
 * Input: the client's whole stream; the server loop runs on it until it ends, serving the tree
 * /srv/tree (made afresh for every input) to a peer allowed that tree only.
 *
 * Invariant: nothing outside the tree changes, whatever the peer asks: no file there is read
 * into the tree, written, created or removed.
 */
#include <string>
#include <vector>

#include "fuzzNfc.h"
#include "fuzzTarget.h"

namespace {

constexpr size_t kMaxClientBytes = 256 * 1024;

void SetUp() {
  fuzz::SetUpNfc();
}

bool Run(const uint8_t *data, size_t size) {
  fuzz::MakeNfcTree();
  const std::string before = fuzz::NfcOutsideState();
  std::string stream(reinterpret_cast<const char *>(data),
                     size < kMaxClientBytes ? size : kMaxClientBytes);
  (void)fuzz::ServeNfc(stream);
  FUZZ_CHECK(fuzz::NfcOutsideState() == before);
  // Taken when the dispatcher had at least one whole message to judge.
  return stream.size() >= NFC_MESSAGE_SIZE;
}

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (auto script : {fuzz::NfcTransferScript, fuzz::NfcFileServerScript, fuzz::NfcDeltaScript}) {
    std::string toServer;
    std::string toClient;
    fuzz::RecordNfc(script, &toServer, &toClient);
    seeds.push_back(toServer);
  }
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("nfcServer", SetUp, Run, Seeds)
