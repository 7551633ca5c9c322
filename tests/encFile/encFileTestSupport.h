/*
 * Test support for encrypted files: a scratch directory, handles owned by the test, raw file
 * bytes, and an independent decoder of stored blocks built from the format's tables.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoKeyTestSupport.h"
#include "encFile.h"
#include "endianness.h"

/* A fresh directory under /tmp, removed with everything in it at the end of the test. */
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ostrel-encfile-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(nullptr, made);
    path_ = made == nullptr ? "/nonexistent" : made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct EncFileCloser {
  void operator()(EncFile *file) const { EncFile_Close(file); }
};
using EncFilePtr = std::unique_ptr<EncFile, EncFileCloser>;

constexpr uint32_t kDataSize = 4064;    // D with AES
constexpr uint32_t kStoredSize = 4096;  // S with AES
constexpr uint32_t kIVSize = 16;        // V
constexpr uint32_t kMacSize = 16;       // M

inline Bytes Pattern(size_t length, uint32_t seed = 1) {
  Bytes bytes(length);
  uint32_t state = seed * 2654435761u + 1;
  for (auto &byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

inline Bytes ReadRaw(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) {
    bytes << in.rdbuf();
  }
  const std::string text = std::move(bytes).str();
  return Bytes(text.begin(), text.end());
}

inline void WriteRaw(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline int64_t RawSize(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

inline EncFilePtr OpenOrFail(const std::string &path, CryptoKey *key,
                             FileIOOpenAction action = FILEIO_OPEN,
                             uint32_t access = FILEIO_OPEN_ACCESS_RW) {
  EncFile *file = nullptr;
  EncFileResult result = EncFile_Open(&file, path.c_str(), access, action, key);
  EXPECT_EQ(ENCFILE_SUCCESS, result) << path << ": " << EncFile_ErrorToString(result);
  return EncFilePtr(file);
}

inline EncFileResult OpenResult(const std::string &path, CryptoKey *key) {
  EncFile *file = nullptr;
  EncFileResult result =
      EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
  EXPECT_EQ(result == ENCFILE_SUCCESS, file != nullptr);
  EncFile_Close(file);
  return result;
}

/* Creates path under key with data, written in pieces of chunk bytes. */
inline void WriteEncrypted(const std::string &path, CryptoKey *key, const Bytes &data,
                           size_t chunk = 1000) {
  EncFilePtr file = OpenOrFail(path, key, FILEIO_OPEN_CREATE_EMPTY);
  ASSERT_NE(nullptr, file);
  for (size_t done = 0; done < data.size(); done += chunk) {
    size_t piece = std::min(chunk, data.size() - done);
    size_t written = 0;
    ASSERT_EQ(ENCFILE_SUCCESS, EncFile_Write(file.get(), data.data() + done, piece, &written));
    ASSERT_EQ(piece, written);
  }
  ASSERT_EQ(0, EncFile_Close(file.release()));
}

/* Every plaintext byte of path under key, read in pieces of chunk bytes; stops at the first
 * error, which goes to *result. */
inline Bytes ReadAll(const std::string &path, CryptoKey *key, EncFileResult *result,
                     size_t chunk = 777) {
  Bytes data;
  EncFile *file = nullptr;
  *result = EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
  if (*result != ENCFILE_SUCCESS) {
    return data;
  }
  Bytes piece(chunk);
  for (;;) {
    size_t got = 0;
    *result = EncFile_Read(file, piece.data(), chunk, &got);
    data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    if (*result != ENCFILE_SUCCESS) {
      break;
    }
  }
  if (*result == FILEIO_READ_ERROR_EOF) {
    *result = ENCFILE_SUCCESS;
  }
  EncFile_Close(file);
  return data;
}

/* Decodes stored block index of raw file bytes as the format describes, independently of the
 * module: the MAC (first 16 bytes of HMAC-SHA-1 over the index as 8 little-endian bytes, data
 * and IV) is checked, then the data is CBC-decrypted with the IV field. False when the MAC does
 * not match. */
inline bool DecodeBlock(const Bytes &raw, CryptoKey *key, uint64_t index, Bytes *plaintext) {
  const uint8_t *block = raw.data() + index * kStoredSize;
  Bytes message(8);
  Endian_StoreLE64(message.data(), index);
  message.insert(message.end(), block, block + kDataSize + kIVSize);
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
  uint8_t mac[20];
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, keyBytes, keyLength, message.data(),
                                    message.size(), mac, sizeof mac));
  if (memcmp(mac, block + kDataSize + kIVSize, kMacSize) != 0) {
    return false;
  }
  plaintext->assign(kDataSize, 0);
  if (index == 0) {
    memcpy(plaintext->data(), block, kDataSize);
    return true;
  }
  Bytes iv(block + kDataSize, block + kDataSize + kIVSize);
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoKey_CBCDecrypt(key, iv.data(), iv.size(), block, plaintext->data(), kDataSize));
  return true;
}
