// Encrypting disk sectors with a sector key (one ECB block for the IV, then CBC over 512 bytes),
// against bare CBC over the same bytes through a context the benchmark keeps, and the cost of an
// authenticated 4 KiB record.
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

void CryptSector(benchmark::State &state, const char *cipherName, bool encrypt) {
  CryptoSectorKey *sectorKey = MakeSectorKey(cipherName);
  std::vector<uint8_t> sector(CRYPTO_SECTOR_SIZE, 0x5a);
  uint64_t sectorNumber = 0;
  for (auto _ : state) {
    CryptoSectorKey_CryptSector(encrypt, sectorKey, sectorNumber++, sector.data(), sector.data());
    benchmark::DoNotOptimize(sector.data());
  }
  CryptoSectorKey_Release(sectorKey);
  state.SetBytesProcessed(int64_t(state.iterations()) * CRYPTO_SECTOR_SIZE);
}

void BareCbc(benchmark::State &state) {
  SSL_Init(nullptr, nullptr, nullptr);
  uint8_t key[16] = {1, 2, 3};
  uint8_t iv[16] = {};
  std::vector<uint8_t> sector(CRYPTO_SECTOR_SIZE, 0x5a);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(context, 0);
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(context, sector.data(), &written, sector.data(),
                      static_cast<int>(sector.size()));
    benchmark::DoNotOptimize(sector.data());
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

BENCHMARK_CAPTURE(CryptSector, Aes128Encrypt, "AES-128", true);
BENCHMARK_CAPTURE(CryptSector, Aes128Decrypt, "AES-128", false);
BENCHMARK_CAPTURE(CryptSector, Aes256Encrypt, "AES-256", true);
BENCHMARK(BareCbc);
BENCHMARK(Record);

}  // namespace
