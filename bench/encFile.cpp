/*
 * Sequential throughput through an encrypted file against the same work done by hand: every
 * 4064-byte block CBC-encrypted (or decrypted) and authenticated with HMAC-SHA-1 through the
 * crypto module, and 4096 stored bytes written (or read) with FileIO, block after block.
 *
 * 16 MiB of plaintext in transfers of 16 whole blocks; the files stay in the page cache, so the
 * difference is what the encrypted-file layer itself costs on top of its cipher and MAC.
 */
#include "encFile.h"

#include <benchmark/benchmark.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "endianness.h"
#include "fileIO.h"

namespace {

constexpr size_t kDataSize = 4064;
constexpr size_t kIVSize = 16;
constexpr size_t kMacSize = 16;
constexpr size_t kStoredSize = 4096;
constexpr size_t kBlocks = (16u << 20) / kDataSize;
constexpr size_t kPlainSize = kBlocks * kDataSize;
constexpr size_t kTransfer = 16 * kDataSize;

std::string ScratchPath(const char *tag) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "/tmp/ostrel-bench-%s-XXXXXX", tag);
  int fd = mkstemp(pattern);
  if (fd < 0) {
    abort();
  }
  close(fd);
  return pattern;
}

struct Fixture {
  Fixture() : plaintext(kPlainSize) {
    const CryptoCipher *cipher = nullptr;
    if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS ||
        CryptoKeyedHash_FromString("HMAC-SHA-1-128", &mac) != CRYPTO_ERROR_SUCCESS) {
      abort();
    }
    for (size_t i = 0; i < plaintext.size(); i++) {
      plaintext[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    }
    // The encrypted file, filled once so that every run overwrites or reads whole blocks.
    std::string path = ScratchPath("encfile");
    if (EncFile_Open(&encFile, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY,
                     key) != ENCFILE_SUCCESS ||
        EncFile_Write(encFile, plaintext.data(), plaintext.size(), nullptr) != ENCFILE_SUCCESS ||
        EncFile_Flush(encFile) != ENCFILE_SUCCESS) {
      abort();
    }
    unlink(path.c_str());
    // The hand-made file: the same blocks at the same offsets.
    path = ScratchPath("rawblocks");
    FileIO_Init(&raw);
    if (FileIO_Open(&raw, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY) !=
        FILEIO_SUCCESS) {
      abort();
    }
    unlink(path.c_str());
    RawWrite();
  }

  // Encrypts and authenticates every block and writes it after the header block.
  void RawWrite() {
    const uint8_t *keyBytes = nullptr;
    size_t keyLength = 0;
    CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
    FileIO_Seek(&raw, kStoredSize, FILEIO_SEEK_BEGIN);
    for (size_t block = 0; block < kBlocks; block++) {
      memcpy(stored + kDataSize, runningIV, kIVSize);
      CryptoKey_CBCEncrypt(key, runningIV, kIVSize, plaintext.data() + block * kDataSize, stored,
                           kDataSize);
      uint8_t index[8];
      Endian_StoreLE64(index, block + 1);
      const struct iovec pieces[] = {{index, 8}, {stored, kDataSize + kIVSize}};
      CryptoKeyedHash_ComputeList(mac, keyBytes, keyLength, pieces, 2, stored + kDataSize + kIVSize,
                                  kMacSize);
      if (FileIO_Write(&raw, stored, kStoredSize, nullptr) != FILEIO_SUCCESS) {
        abort();
      }
    }
  }

  // Reads, checks and decrypts every block into out.
  void RawRead(uint8_t *out) {
    const uint8_t *keyBytes = nullptr;
    size_t keyLength = 0;
    CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
    FileIO_Seek(&raw, kStoredSize, FILEIO_SEEK_BEGIN);
    for (size_t block = 0; block < kBlocks; block++) {
      if (FileIO_Read(&raw, stored, kStoredSize, nullptr) != FILEIO_SUCCESS) {
        abort();
      }
      uint8_t index[8];
      Endian_StoreLE64(index, block + 1);
      const struct iovec pieces[] = {{index, 8}, {stored, kDataSize + kIVSize}};
      uint8_t computed[kMacSize];
      CryptoKeyedHash_ComputeList(mac, keyBytes, keyLength, pieces, 2, computed, kMacSize);
      if (memcmp(computed, stored + kDataSize + kIVSize, kMacSize) != 0) {
        abort();
      }
      uint8_t iv[kIVSize];
      memcpy(iv, stored + kDataSize, kIVSize);
      CryptoKey_CBCDecrypt(key, iv, kIVSize, stored, out + block * kDataSize, kDataSize);
    }
  }

  CryptoKey *key = nullptr;
  const CryptoKeyedHash *mac = nullptr;
  std::vector<uint8_t> plaintext;
  EncFile *encFile = nullptr;
  FileIODescriptor raw;
  uint8_t stored[kStoredSize] = {};
  uint8_t runningIV[kIVSize] = {};
};

// Lives until the process ends; its files are already unlinked.
Fixture &Shared() {
  static Fixture *fixture = new Fixture();
  return *fixture;
}

void EncFileWrite(benchmark::State &state) {
  Fixture &f = Shared();
  for (auto _ : state) {
    EncFile_Seek(f.encFile, 0, FILEIO_SEEK_BEGIN);
    for (size_t done = 0; done < kPlainSize; done += kTransfer) {
      if (EncFile_Write(f.encFile, f.plaintext.data() + done, kTransfer, nullptr) !=
          ENCFILE_SUCCESS) {
        abort();
      }
    }
    if (EncFile_Flush(f.encFile) != ENCFILE_SUCCESS) {
      abort();
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}

void RawWrite(benchmark::State &state) {
  Fixture &f = Shared();
  for (auto _ : state) {
    f.RawWrite();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}

void EncFileRead(benchmark::State &state) {
  Fixture &f = Shared();
  std::vector<uint8_t> out(kPlainSize);
  for (auto _ : state) {
    EncFile_Seek(f.encFile, 0, FILEIO_SEEK_BEGIN);
    for (size_t done = 0; done < kPlainSize; done += kTransfer) {
      if (EncFile_Read(f.encFile, out.data() + done, kTransfer, nullptr) != ENCFILE_SUCCESS) {
        abort();
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != f.plaintext) {
    state.SkipWithError("encrypted file read back other data");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}

void RawRead(benchmark::State &state) {
  Fixture &f = Shared();
  std::vector<uint8_t> out(kPlainSize);
  for (auto _ : state) {
    f.RawRead(out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != f.plaintext) {
    state.SkipWithError("raw blocks read back other data");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainSize));
}

BENCHMARK(EncFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EncFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
