// SHA-1 and SHA-256 of 1 MiB through the crypto module's hash records, against OpenSSL's EVP
// interface called through the bound entry points (the very functions a linked program would
// call). Both sides create, update and finish a context per message. bench/compare pairs
// Record/<hash> with EVP/<hash>:
//   bench/compare build/bench/bench/bench_hash Record EVP --repetitions 15
#include <benchmark/benchmark.h>

#include <vector>

#include "../lib/crypto/cryptoInt.h"
#include "crypto.h"
#include "ssl.h"

namespace {

// Both sides hash this many bytes per iteration, and the same constant turns iterations into bytes
// per second, so 1000 iterations count as 1000 MiB.
constexpr size_t kMessageSize = 1 << 20;

// Built on the first call and shared by every case afterwards. Callers fetch it before their timed
// loop, so filling it is not measured. The factor 131 is odd, so the bytes run through all 256
// values before repeating: 7, 138, 13 (269 mod 256) and so on.
const std::vector<uint8_t> &Message() {
  static const std::vector<uint8_t> message = [] {
    std::vector<uint8_t> bytes(kMessageSize);
    for (size_t index = 0; index < bytes.size(); index++) {
      bytes[index] = static_cast<uint8_t>(index * 131 + 7);
    }
    return bytes;
  }();
  return message;
}

// portableOnly reaches just the SHA-256 switch; a SHA-1 caller has to set its own switch around
// this call.
void HashRecord(benchmark::State &state, const CryptoHash *hash, bool portableOnly) {
  CryptoSHA256SetPortableOnly(portableOnly);
  const std::vector<uint8_t> &message = Message();
  // Room for the longest digest used here: SHA-256 fills all 32 bytes, SHA-1 the first 20. A hash
  // with a larger outputSize needs a larger array.
  uint8_t digest[32];
  for (auto _ : state) {
    CryptoHash_Compute(hash, message.data(), message.size(), digest, hash->outputSize);
    benchmark::DoNotOptimize(digest);
  }
  // Put back so that cases run later in the same process don't inherit the portable setting.
  CryptoSHA256SetPortableOnly(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * kMessageSize);
}

void OpenSSLDigest(benchmark::State &state, bool sha256) {
  // Must precede the first use of the Fn entry points below, and stays outside the timing.
  SSL_Init(nullptr, nullptr, nullptr);
  const std::vector<uint8_t> &message = Message();
  const EVP_MD *md = sha256 ? EVP_sha256Fn() : EVP_sha1Fn();
  uint8_t digest[32];
  unsigned digestLength;
  for (auto _ : state) {
    // Allocated and freed inside the loop, so the context's cost counts for each message.
    EVP_MD_CTX *context = EVP_MD_CTX_newFn();
    EVP_DigestInitFn(context, md);
    EVP_DigestUpdateFn(context, message.data(), message.size());
    EVP_DigestFinalFn(context, digest, &digestLength);
    EVP_MD_CTX_freeFn(context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kMessageSize);
}

void RecordSHA1(benchmark::State &state) {
  HashRecord(state, CryptoHash_SHA_1, false);
}
void EVPSHA1(benchmark::State &state) {
  OpenSSLDigest(state, false);
}
void RecordSHA256(benchmark::State &state) {
  HashRecord(state, CryptoHash_SHA_256, false);
}
void EVPSHA256(benchmark::State &state) {
  OpenSSLDigest(state, true);
}
void PortableSHA1(benchmark::State &state) {
  // Set here because HashRecord doesn't touch the SHA-1 switch, and cleared again once the run is
  // over.
  CryptoSHA1SetPortableOnly(true);
  HashRecord(state, CryptoHash_SHA_1, false);
  CryptoSHA1SetPortableOnly(false);
}
void PortableSHA256(benchmark::State &state) {
  HashRecord(state, CryptoHash_SHA_256, true);
}

BENCHMARK(RecordSHA1)->Name("Record/SHA1");
BENCHMARK(EVPSHA1)->Name("EVP/SHA1");
BENCHMARK(RecordSHA256)->Name("Record/SHA256");
BENCHMARK(EVPSHA256)->Name("EVP/SHA256");
BENCHMARK(PortableSHA1)->Name("Portable/SHA1");
BENCHMARK(PortableSHA256)->Name("Portable/SHA256");

}  // namespace
