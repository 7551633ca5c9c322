/*
 * An encrypted monolithic flat disk through DivuVov_Read and DivuVov_Write (request pool, chain,
 * link, flat extent, the sector-encrypting wrapper, storage object on the "Simple" manager),
 * against
 *   - "SectorKey": the sector-key encryption of the same bytes alone (CryptoSectorKey_CryptSector
 *     over every sector of the request, from the disk's ciphertext into the caller's buffer for a
 *     read, from the caller's data into a buffer for a write), and
 *   - "Plain": the same requests on an unencrypted disk of the same size.
 * Cases: 1 MiB sequential reads and writes, and 4 KiB reads at random 4 KiB-aligned offsets (every
 * side walks the same offsets). Both disks are 64 MiB and stay in the page cache.
 *
 * A read can be no faster than its page-cache copy (the Plain read) followed by its decryption
 * (SectorKey alone); a write no faster than its encryption followed by its copy into the page
 * cache.
 *
 * Run with bench/compare ... Encrypted SectorKey and ... Encrypted Plain.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "keyLocator.h"
#include "keySafe.h"

namespace {

constexpr uint64_t kDiskSize = 64u << 20;
constexpr uint64_t kSector = 512;
constexpr size_t kSequential = 1 << 20;
constexpr size_t kRandom = 4 << 10;

class Disks {
 public:
  Disks() {
    if (!DivuVov_Init()) {
      abort();
    }
    /* The data cache stays off, as the mount application has it. */
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheSectorsHigh = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
    if (KeySafeUserRing_Create(&ring_) != KEYSAFE_ERROR_SUCCESS ||
        KeySafeUserRing_AddPassphrase(ring_, "bench pass phrase", "AES-128") !=
            KEYSAFE_ERROR_SUCCESS) {
      abort();
    }
    const CryptoCipher *cipher = nullptr;
    CryptoCipher_FromString("AES-128", &cipher);
    if (CryptoSectorKey_Create(cipher, &key_) != CRYPTO_ERROR_SUCCESS) {
      abort();
    }
    DivuVovKeyList *list = DivuVovKeyList_Create();
    DivuVovKeyList_Add(list, 0x1234abcd, key_);
    KeySafe *keySafe = nullptr;
    if (DivuVov_IsFailure(DivuVovKeyList_WriteDict(ring_, list, &keySafe))) {
      abort();
    }
    DivuVovKeyList_Free(list);
    char *exported = nullptr;
    size_t length = 0;
    KeySafe_Export(keySafe, &exported, &length);
    KeySafe_Destroy(keySafe);
    std::string keyLines = std::string("keyID=1234abcd\nencryptionKeys=\"") + exported + "\"\n";
    free(exported);

    encrypted_ = Make(keyLines, ring_, true);
    plain_ = Make("", nullptr, false);

    std::mt19937_64 offsets(7);
    for (uint64_t &offset : randomOffsets_) {
      offset = (offsets() % (kDiskSize / kRandom)) * kRandom;
    }
    cipherText_.resize(kDiskSize);
    for (uint64_t done = 0; done < kDiskSize; done += kSequential) {
      if (pread(encryptedFd_, cipherText_.data() + done, kSequential, static_cast<off_t>(done)) !=
          static_cast<ssize_t>(kSequential)) {
        abort();
      }
    }
  }
  DiskHandle *encrypted() const { return encrypted_; }
  DiskHandle *plain() const { return plain_; }
  CryptoSectorKey *key() const { return key_; }
  const uint8_t *cipherText(uint64_t offset) const { return cipherText_.data() + offset; }
  uint64_t RandomOffset(size_t i) const { return randomOffsets_[i % randomOffsets_.size()]; }

 private:
  /* A 64 MiB disk of random data, written through the library so that the encrypted one holds
   * ciphertext. */
  DiskHandle *Make(const std::string &keyLines, KeySafeUserRing *ring, bool keepFd) {
    char directory[] = "/tmp/ostrel-bench-encdisk-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      abort();
    }
    std::string dir = directory;
    std::string extent = dir + "/disk-flat.plax";
    std::string descriptor = dir + "/disk.plax";
    {
      std::ofstream file(extent, std::ios::binary);
      file.seekp(static_cast<std::streamoff>(kDiskSize - 1));
      file.put('\0');
    }
    std::ofstream(descriptor) << FlatDescriptorText(kDiskSize / kSector, keyLines);
    DiskHandle *handle = nullptr;
    if (DivuVov_IsFailure(DivuVov_Open(descriptor.c_str(), 0, ring, &handle))) {
      abort();
    }
    std::vector<uint8_t> chunk(kSequential);
    std::mt19937 generator(1);
    for (uint64_t done = 0; done < kDiskSize; done += chunk.size()) {
      for (uint8_t &byte : chunk) {
        byte = static_cast<uint8_t>(generator());
      }
      if (DivuVov_IsFailure(DivuVov_Write(handle, done / kSector, chunk.size() / kSector,
                                          chunk.data(), nullptr, nullptr))) {
        abort();
      }
    }
    if (keepFd) {
      encryptedFd_ = open(extent.c_str(), O_RDONLY | O_CLOEXEC);
    }
    /* Never closed: the names go now, the open descriptors keep the data. */
    unlink(extent.c_str());
    unlink(descriptor.c_str());
    rmdir(directory);
    return handle;
  }

  KeySafeUserRing *ring_ = nullptr;
  CryptoSectorKey *key_ = nullptr;
  DiskHandle *encrypted_ = nullptr;
  DiskHandle *plain_ = nullptr;
  int encryptedFd_ = -1;
  std::vector<uint8_t> cipherText_;
  std::vector<uint64_t> randomOffsets_ = std::vector<uint64_t>(1 << 16);
};

Disks &TheDisks() {
  static Disks *disks = new Disks;
  return *disks;
}

uint64_t Offset(const Disks &disks, bool random, size_t i, size_t size) {
  return random ? disks.RandomOffset(i) : (i * size) % kDiskSize;
}

void DiskIO(benchmark::State &state, bool encrypted, bool write, bool random) {
  Disks &disks = TheDisks();
  const size_t size = random ? kRandom : kSequential;
  DiskHandle *handle = encrypted ? disks.encrypted() : disks.plain();
  std::vector<uint8_t> buffer(size, 0x5a);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t offset = Offset(disks, random, i++, size);
    DivuVovError error = write ? DivuVov_Write(handle, offset / kSector, size / kSector,
                                               buffer.data(), nullptr, nullptr)
                               : DivuVov_Read(handle, offset / kSector, size / kSector,
                                              buffer.data(), nullptr, nullptr);
    if (DivuVov_IsFailure(error)) {
      state.SkipWithError("disk transfer failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

/* The cipher work of the same request alone: the sectors the disk holds at that offset. */
void SectorKeyAlone(benchmark::State &state, bool write, bool random) {
  Disks &disks = TheDisks();
  const size_t size = random ? kRandom : kSequential;
  std::vector<uint8_t> buffer(size, 0x5a);
  std::vector<uint8_t> out(size);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t offset = Offset(disks, random, i++, size);
    uint64_t sector = offset / kSector;
    for (size_t done = 0; done < size; done += kSector, sector++) {
      if (write) {
        CryptoSectorKey_CryptSector(true, disks.key(), sector, buffer.data() + done,
                                    out.data() + done);
      } else {
        CryptoSectorKey_CryptSector(false, disks.key(), sector, disks.cipherText(offset + done),
                                    buffer.data() + done);
      }
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(DiskIO, SequentialRead, true, false, false)->Name("Encrypted/SequentialRead");
BENCHMARK_CAPTURE(SectorKeyAlone, SequentialRead, false, false)->Name("SectorKey/SequentialRead");
BENCHMARK_CAPTURE(DiskIO, SequentialRead, false, false, false)->Name("Plain/SequentialRead");
BENCHMARK_CAPTURE(DiskIO, SequentialWrite, true, true, false)->Name("Encrypted/SequentialWrite");
BENCHMARK_CAPTURE(SectorKeyAlone, SequentialWrite, true, false)->Name("SectorKey/SequentialWrite");
BENCHMARK_CAPTURE(DiskIO, SequentialWrite, false, true, false)->Name("Plain/SequentialWrite");
BENCHMARK_CAPTURE(DiskIO, RandomRead, true, false, true)->Name("Encrypted/RandomRead");
BENCHMARK_CAPTURE(SectorKeyAlone, RandomRead, false, true)->Name("SectorKey/RandomRead");
BENCHMARK_CAPTURE(DiskIO, RandomRead, false, false, true)->Name("Plain/RandomRead");

}  // namespace
