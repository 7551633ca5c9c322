// Encrypting and decrypting disk sectors with a sector key (the IV of each sector is one AES
// block of the key, then CBC over the 512 bytes), against what `openssl speed -evp aes-N-cbc
// -bytes 512` measures: EVP_EncryptUpdate or EVP_DecryptUpdate over 512-byte buffers on one
// context that keeps its chain. Both sides use the same OpenSSL, bound at run time through the SSL
// layer, and the same buffer; bench/compare prints the medians side by side.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <vector>

#include "cryptoKey.h"
#include "cryptoSector.h"
#include "ssl.h"

namespace {

CryptoSectorKey *MakeSectorKey(const char *cipherName) {
  const CryptoCipher *cipher = nullptr;
  CryptoCipher_FromString(cipherName, &cipher);
  CryptoSectorKey *sectorKey = nullptr;
  CryptoSectorKey_Create(cipher, &sectorKey);
  return sectorKey;
}

void SectorKey(benchmark::State &state, const char *cipherName, bool encrypt) {
  CryptoSectorKey *sectorKey = MakeSectorKey(cipherName);
  std::vector<uint8_t> sector(CRYPTO_SECTOR_SIZE, 0x5a);
  uint64_t sectorNumber = 0;
  for (auto _ : state) {
    CryptoSectorKey_CryptSector(encrypt, sectorKey, sectorNumber++, sector.data(), sector.data());
    benchmark::DoNotOptimize(sector.data());
    benchmark::ClobberMemory();
  }
  CryptoSectorKey_Release(sectorKey);
  state.SetBytesProcessed(int64_t(state.iterations()) * CRYPTO_SECTOR_SIZE);
}

void OpenSSLSpeed(benchmark::State &state, int keyBits, bool encrypt) {
  SSL_Init(nullptr, nullptr, nullptr);
  uint8_t key[32] = {1, 2, 3};
  uint8_t iv[16] = {};
  std::vector<uint8_t> sector(CRYPTO_SECTOR_SIZE, 0x5a);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(context, keyBits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key,
                    iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(context, 0);
  for (auto _ : state) {
    int written = 0;
    if (encrypt) {
      EVP_EncryptUpdate(context, sector.data(), &written, sector.data(),
                        static_cast<int>(sector.size()));
    } else {
      EVP_DecryptUpdate(context, sector.data(), &written, sector.data(),
                        static_cast<int>(sector.size()));
    }
    benchmark::DoNotOptimize(sector.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(int64_t(state.iterations()) * CRYPTO_SECTOR_SIZE);
}

void Record(benchmark::State &state) {
  CryptoSectorKey *sectorKey = MakeSectorKey("AES-256");
  const size_t payload = 4096;
  size_t overhead = CryptoSectorKey_GetOverhead(sectorKey, payload);
  std::vector<uint8_t> record(payload + overhead, 0x33);
  for (auto _ : state) {
    CryptoSectorKey_EncryptWithMAC(sectorKey, 7, record.data(), payload, overhead, nullptr, 0);
    CryptoSectorKey_DecryptWithMAC(sectorKey, 7, record.data(), payload, overhead, nullptr, 0);
    benchmark::DoNotOptimize(record.data());
  }
  CryptoSectorKey_Release(sectorKey);
  state.SetBytesProcessed(int64_t(state.iterations()) * payload * 2);
}

BENCHMARK_CAPTURE(SectorKey, Aes128Encrypt, "AES-128", true);
BENCHMARK_CAPTURE(OpenSSLSpeed, Aes128Encrypt, 128, true);
BENCHMARK_CAPTURE(SectorKey, Aes128Decrypt, "AES-128", false);
BENCHMARK_CAPTURE(OpenSSLSpeed, Aes128Decrypt, 128, false);
BENCHMARK_CAPTURE(SectorKey, Aes256Encrypt, "AES-256", true);
BENCHMARK_CAPTURE(OpenSSLSpeed, Aes256Encrypt, 256, true);
BENCHMARK_CAPTURE(SectorKey, Aes256Decrypt, "AES-256", false);
BENCHMARK_CAPTURE(OpenSSLSpeed, Aes256Decrypt, 256, false);
BENCHMARK(Record);

}  // namespace
