/*
 * Encrypted files: blocks of data, IV and MAC behind a handle that reads, writes and seeks like a
 * plain file, with one block cached in the clear.
 */
#include "encFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "encFileInt.h"
#include "endianness.h"
#include "errTable.h"
#include "file.h"
#include "log.h"
#include "msg.h"
#include "panic.h"
#include "unicodeBase.h"

// Stores a file as equal-sized blocks: block 0 carries the header, and plaintext byte p lies in
// block 1 + p / dataSize. Reads and writes pass through a one-block cache, and a changed block is
// stored when another block is needed or on a flush. The header follows the data, so EncFile_Flush
// or EncFile_Close must come after writes for a new size to reach the file. Without a key, calls
// go straight to the FileIO layer. A rewrite copies into a temporary file, which is then renamed
// over the original or deleted.
struct EncFile {
  FileIODescriptor file;  // first member: EncFile_GetFileIO returns it
  // Where the descriptor is believed to stand, or kUnknownOffset. It lets EncFilePosition skip
  // seeks, so it must be made unknown after a failed transfer or when other code moves the
  // descriptor.
  uint64_t physicalOffset;
  // Plaintext position for encrypted handles; plain ones rely on the descriptor's own offset. It
  // may lie past plainSize after a seek.
  uint64_t position;
  CryptoKey *key;  // NULL for a plain file
  const CryptoKeyedHash *mac;
  // IV for the next block to be encrypted, ivSize bytes long, filled with random bytes at open.
  uint8_t *runningIV;

  // From here to plainSize the fields mirror the header on disk, in the same order.
  uint32_t magic;
  uint32_t version;
  uint32_t dataSize;  // D
  uint32_t ivSize;    // V
  uint32_t macSize;   // M
  uint32_t padSize;   // P
  uint64_t plainSize;
  // Set when plainSize changes or the file is new, and cleared once EncFile_Flush has stored block
  // 0.
  bool headerDirty;

  // Sum of the data, IV, MAC and pad sizes; block n starts at n times this.
  uint64_t storedBlockSize;  // S
  // Counts block 0 too, so it is at least 1 and the last data block is blocksInUse - 1. After a
  // shrink the file can hold more blocks than this.
  uint64_t blocksInUse;

  // True when plainBlock holds the content of block cacheIndex. cacheDirty has a meaning only
  // while this is set.
  bool cacheValid;
  bool cacheDirty;
  uint64_t cacheIndex;
  uint8_t *plainBlock;   // D bytes
  uint8_t *storedBlock;  // S bytes: data, IV, MAC, pad
};

namespace {

// Lies above INT64_MAX, which EncFilePosition refuses, so it cannot match a real block offset.
constexpr uint64_t kUnknownOffset = ~uint64_t{0};
constexpr const char kMacName[] = "HMAC-SHA-1-128";
// Also the size of the MAC buffer in EncFileReadBlock, so EncFileTakeHeader must reject a header
// with another MAC size.
constexpr uint32_t kMacSize = 16;
// A new file gets stored blocks of this size in total, with the IV and MAC taken out of it.
constexpr uint32_t kStoredBlockTarget = 4096;
// The limits on data and pad size bound what a header can make the code allocate.
constexpr uint32_t kMinDataSize = 16;
constexpr uint32_t kMaxDataSize = 262144;
constexpr uint32_t kMaxPadSize = 4096;
// Sizes the IV buffer on the stack in EncFileReadBlock; EncFileOpenEncrypted refuses ciphers with
// larger blocks.
constexpr uint32_t kMaxIVSize = 32;
constexpr size_t kPlainCopyBuffer = 16384;

// Puts the message id in front of the text; EncFile_ErrorToString strips it again.
#define ENCFILE_MSG(id, text) MSG_MAGIC "(msg.encfile." id ")" text

constexpr ErrTableEntry kEncFileErrors[] = {
    {ENCFILE_ERROR_BAD_MAGIC, "ENCFILE_ERROR_BAD_MAGIC",
     ENCFILE_MSG("badMagic", "Encrypted data file signature bytes missing.")},
    {ENCFILE_ERROR_BAD_VERSION, "ENCFILE_ERROR_BAD_VERSION",
     ENCFILE_MSG("badversion", "Unsupported encrypted file version.")},
    {ENCFILE_ERROR_BAD_MAC, "ENCFILE_ERROR_BAD_MAC",
     ENCFILE_MSG("badmac", "Message authentication code mismatch.")},
    {ENCFILE_ERROR_NOMEM, "ENCFILE_ERROR_NOMEM", ENCFILE_MSG("nomem", "Memory exhausted.")},
    {ENCFILE_ERROR_CORRUPT, "ENCFILE_ERROR_CORRUPT",
     ENCFILE_MSG("corrupt", "Encrypted data file corrupt.")},
    {ENCFILE_ERROR_CRYPTO, "ENCFILE_ERROR_CRYPTO",
     ENCFILE_MSG("crypto", "Encryption operation failed.")},
    {ENCFILE_ERROR_NEED_KEY, "ENCFILE_ERROR_NEED_KEY",
     ENCFILE_MSG("needkey", "Cannot open the encrypted file without a key.")},
};

constexpr const char kUnknownFileIOText[] = MSG_MAGIC "(msg.fileio.unknown)Unknown error";

// FileIO codes pass through with their numbers unchanged, which lets EncFile_MsgError recognise
// them by range.
EncFileResult FromFileIO(FileIOResult result) {
  return result;
}

// Comparison time does not depend on where the MACs differ.
bool EqualInConstantTime(const uint8_t *a, const uint8_t *b, size_t length) {
  // Differences are gathered over the full length, with no early exit that would show how many
  // leading bytes agree.
  uint8_t difference = 0;
  for (size_t i = 0; i < length; i++) {
    difference |= a[i] ^ b[i];
  }
  return difference == 0;
}

// One block for the header plus the data blocks, rounded up. With 4064 data bytes per block, size
// 0 gives 1, 4064 gives 2 and 4065 gives 3.
uint64_t BlocksInUse(uint64_t plainSize, uint32_t dataSize) {
  return 1 + plainSize / dataSize + (plainSize % dataSize != 0 ? 1 : 0);
}

// The layout is little-endian on every host: six 32-bit fields, then the size at byte 24. It must
// stay in step with ParseHeader.
void SerializeHeader(const EncFile *handle, uint8_t *out) {
  Endian_StoreLE32(out + 0, handle->magic);
  Endian_StoreLE32(out + 4, handle->version);
  Endian_StoreLE32(out + 8, handle->dataSize);
  Endian_StoreLE32(out + 12, handle->ivSize);
  Endian_StoreLE32(out + 16, handle->macSize);
  Endian_StoreLE32(out + 20, handle->padSize);
  Endian_StoreLE64(out + 24, handle->plainSize);
}

struct EncFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t dataSize;
  uint32_t ivSize;
  uint32_t macSize;
  uint32_t padSize;
  uint64_t plainSize;
};

// Only decodes the bytes; EncFileTakeHeader judges the values before they are used.
EncFileHeader ParseHeader(const uint8_t *in) {
  return EncFileHeader{
      .magic = Endian_LoadLE32(in + 0),
      .version = Endian_LoadLE32(in + 4),
      .dataSize = Endian_LoadLE32(in + 8),
      .ivSize = Endian_LoadLE32(in + 12),
      .macSize = Endian_LoadLE32(in + 16),
      .padSize = Endian_LoadLE32(in + 20),
      .plainSize = Endian_LoadLE64(in + 24),
  };
}

/* Frees everything the handle owns, wiping key material, and closes the file when open. False
 * when closing failed. */
bool EncFileDestroy(EncFile *handle) {
  // Nothing is flushed here, so a caller that wants cached changes kept must flush first. The null
  // tests let it take a handle from a half-finished open.
  bool closed = true;
  if (FileIO_IsValid(&handle->file)) {
    closed = !FileIO_Close(&handle->file);
  }
  FileIO_Cleanup(&handle->file);
  if (handle->runningIV != nullptr) {
    Crypto_WipeAndFree(handle->runningIV, handle->ivSize);
  }
  if (handle->key != nullptr) {
    // Gives back the reference that EncFileOpenEncrypted took.
    CryptoKey_Release(handle->key);
  }
  if (handle->plainBlock != nullptr) {
    Crypto_WipeAndFree(handle->plainBlock, handle->dataSize);
  }
  if (handle->storedBlock != nullptr) {
    Crypto_WipeAndFree(handle->storedBlock, handle->storedBlockSize);
  }
  // The handle goes last because the wipes above read their lengths from it.
  Crypto_WipeAndFree(handle, sizeof *handle);
  return closed;
}

// The block sizes must be set before this call. If only one buffer could be had it stays in the
// handle, and EncFileDestroy releases it.
EncFileResult EncFileAllocateCache(EncFile *handle) {
  handle->plainBlock = static_cast<uint8_t *>(calloc(1, handle->dataSize));
  handle->storedBlock = static_cast<uint8_t *>(calloc(1, handle->storedBlockSize));
  if (handle->plainBlock == nullptr || handle->storedBlock == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  return ENCFILE_SUCCESS;
}

/* Moves the descriptor to offset unless it is known to be there already. */
bool EncFilePosition(EncFile *handle, uint64_t offset) {
  if (handle->physicalOffset == offset) {
    return true;
  }
  // The seek takes a signed offset, so larger values are refused before the cast. After a failure
  // the real position is in doubt and the next access has to seek again.
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      FileIO_Seek(&handle->file, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN) !=
          static_cast<int64_t>(offset)) {
    handle->physicalOffset = kUnknownOffset;
    return false;
  }
  handle->physicalOffset = offset;
  return true;
}

/* The MAC of stored block index (its data and IV fields) into mac. */
EncFileResult EncFileComputeMAC(EncFile *handle, uint64_t index, uint8_t *mac,
                                const char *functionName, const char *format) {
  // The block number is part of the MAC input, so a valid block copied to another place in the
  // file fails the check there.
  uint8_t indexBytes[8];
  Endian_StoreLE64(indexBytes, index);
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetKeyData(handle->key, &keyBytes, &keyLength);
  // Data and IV lie side by side in storedBlock, so one piece covers both. The MAC field and the
  // pad behind them are left out.
  const struct iovec pieces[] = {
      {indexBytes, sizeof indexBytes},
      {handle->storedBlock, static_cast<size_t>(handle->dataSize) + handle->ivSize},
  };
  CryptoError error = CryptoKeyedHash_ComputeList(handle->mac, keyBytes, keyLength, pieces, 2, mac,
                                                  handle->macSize);
  if (error != CRYPTO_ERROR_SUCCESS) {
    Log(format, functionName, CryptoError_ToString(error));
    return error == CRYPTO_ERROR_NOMEM ? ENCFILE_ERROR_NOMEM : ENCFILE_ERROR_CRYPTO;
  }
  return ENCFILE_SUCCESS;
}

/* Reads, authenticates and decrypts block index into the cache. */
EncFileResult EncFileReadBlock(EncFile *handle, uint64_t index) {
  static const char kName[] = "EncFileReadBlock";
  // The buffers are about to be overwritten, so the cache is void until the end is reached. A
  // dirty block must have been written back by the caller, or its changes are lost.
  handle->cacheValid = false;
  uint64_t offset = index * handle->storedBlockSize;
  if (!EncFilePosition(handle, offset)) {
    Log("%s: seek failed.\n", kName);
    return FromFileIO(FILEIO_ERROR);
  }
  FileIOResult readResult =
      FileIO_Read(&handle->file, handle->storedBlock, handle->storedBlockSize, nullptr);
  if (readResult != FILEIO_SUCCESS) {
    Log("%s: read failed: %s.\n", kName, FileIO_ErrorText(readResult));
    // A failed read may have moved the descriptor by part of a block.
    handle->physicalOffset = kUnknownOffset;
    return FromFileIO(readResult);
  }
  handle->physicalOffset = offset + handle->storedBlockSize;

  uint8_t mac[kMacSize];
  EncFileResult result = EncFileComputeMAC(handle, index, mac, kName, "%s: MAC failed: %s\n");
  if (result != ENCFILE_SUCCESS) {
    return result;
  }
  const uint8_t *storedMac = handle->storedBlock + handle->dataSize + handle->ivSize;
  // The MAC is computed over the stored bytes, so a mismatch is found before anything is decrypted
  // or put in the cache.
  if (!EqualInConstantTime(mac, storedMac, handle->macSize)) {
    return ENCFILE_ERROR_BAD_MAC;
  }

  // Block 0 is stored in the clear, because its sizes must be readable before block boundaries are
  // known; the MAC alone protects it.
  if (index == 0) {
    memcpy(handle->plainBlock, handle->storedBlock, handle->dataSize);
  } else {
    uint8_t iv[kMaxIVSize];
    // Decryption works on a copy of the IV, which leaves storedBlock as it was read.
    memcpy(iv, handle->storedBlock + handle->dataSize, handle->ivSize);
    CryptoError error = CryptoKey_CBCDecrypt(handle->key, iv, handle->ivSize, handle->storedBlock,
                                             handle->plainBlock, handle->dataSize);
    if (error != CRYPTO_ERROR_SUCCESS) {
      Log("%s: crypto failed: %s\n", kName, CryptoError_ToString(error));
      return ENCFILE_ERROR_CRYPTO;
    }
  }
  // Bytes after the end of the plaintext may be leftovers from before a shrink. With size 5000 and
  // 4064 data bytes per block, the last block is 2 and its bytes from 936 on are cleared.
  uint64_t tail = handle->plainSize % handle->dataSize;
  if (index == handle->blocksInUse - 1 && index != 0 && tail != 0) {
    memset(handle->plainBlock + tail, 0, handle->dataSize - tail);
  }
  handle->cacheIndex = index;
  handle->cacheValid = true;
  handle->cacheDirty = false;
  return ENCFILE_SUCCESS;
}

/* Encrypts, authenticates and writes the cached block under a fresh IV. */
EncFileResult EncFileWriteBlock(EncFile *handle) {
  static const char kName[] = "EncFileWriteBlock";
  uint64_t index = handle->cacheIndex;
  uint8_t *ivField = handle->storedBlock + handle->dataSize;
  if (index == 0) {
    memcpy(handle->storedBlock, handle->plainBlock, handle->dataSize);
  } else {
    // The IV used must be saved in the block before encryption, because the call is handed the
    // running buffer itself and may change it.
    memcpy(ivField, handle->runningIV, handle->ivSize);
    CryptoError error =
        CryptoKey_CBCEncrypt(handle->key, handle->runningIV, handle->ivSize, handle->plainBlock,
                             handle->storedBlock, handle->dataSize);
    if (error != CRYPTO_ERROR_SUCCESS) {
      Log("%s: crypto failed: %s.\n", kName, CryptoError_ToString(error));
      return ENCFILE_ERROR_CRYPTO;
    }
  }
  // The MAC comes after encryption because it covers the bytes as stored, which is what
  // EncFileReadBlock checks.
  EncFileResult result =
      EncFileComputeMAC(handle, index, ivField + handle->ivSize, kName, "%s: MAC failed: %s.\n");
  if (result != ENCFILE_SUCCESS) {
    return result;
  }
  // storedBlock may still carry pad bytes of the block read last, and the MAC does not cover them.
  if (handle->padSize != 0) {
    memset(ivField + handle->ivSize + handle->macSize, 0, handle->padSize);
  }
  uint64_t offset = index * handle->storedBlockSize;
  if (!EncFilePosition(handle, offset)) {
    Log("%s: seek failed.\n", kName);
    return FromFileIO(FILEIO_ERROR);
  }
  FileIOResult writeResult =
      FileIO_Write(&handle->file, handle->storedBlock, handle->storedBlockSize, nullptr);
  if (writeResult != FILEIO_SUCCESS) {
    Log("%s: write failed: %s.\n", kName, FileIO_ErrorText(writeResult));
    handle->physicalOffset = kUnknownOffset;
    return FromFileIO(writeResult);
  }
  handle->physicalOffset = offset + handle->storedBlockSize;
  // Cleared only after the whole block went out, so a failed write leaves the block dirty for a
  // later attempt.
  handle->cacheDirty = false;
  return ENCFILE_SUCCESS;
}

bool EncFileCacheHolds(const EncFile *handle, uint64_t index) {
  return handle->cacheValid && handle->cacheIndex == index;
}

// Does nothing for a clean or invalid cache, so it can be called ahead of any reuse of the
// buffers.
EncFileResult EncFileWriteBackCache(EncFile *handle) {
  if (handle->cacheValid && handle->cacheDirty) {
    return EncFileWriteBlock(handle);
  }
  return ENCFILE_SUCCESS;
}

/*
 * The last block in use may hold stale plaintext after the end on disk (a shrink keeps the
 * blocks); reads hide it only while the block stays last. Before a write moves the end past that
 * block, the block is stored again with zeros after the old end.
 */
EncFileResult EncFileSealLastBlock(EncFile *handle) {
  static const char kName[] = "EncFile_Write";
  uint64_t lastIndex = handle->blocksInUse - 1;
  // A cached last block already has zeros after the end, from EncFileReadBlock or EncFile_SetSize,
  // so marking it dirty is enough to get it stored.
  if (EncFileCacheHolds(handle, lastIndex)) {
    handle->cacheDirty = true;
    return ENCFILE_SUCCESS;
  }
  EncFileResult result = EncFileWriteBackCache(handle);
  if (result != ENCFILE_SUCCESS) {
    Log("%s: error 1.\n", kName);
    return result;
  }
  result = EncFileReadBlock(handle, lastIndex);
  if (result != ENCFILE_SUCCESS) {
    Log("%s: error 3.\n", kName);
    return result;
  }
  // The read has just cleared the part after the end. Marking the block dirty makes the next
  // write-back put those zeros on disk.
  handle->cacheDirty = true;
  return ENCFILE_SUCCESS;
}

// Splits the write at block boundaries. With 4064 data bytes per block, 100 bytes at position 4000
// become 64 bytes at offset 4000 of block 1 and 36 bytes at the start of block 2. The count in
// written must start at zero and stays correct when a later block fails.
EncFileResult EncFileWriteEncrypted(EncFile *handle, const uint8_t *bytes, size_t length,
                                    size_t *written) {
  static const char kName[] = "EncFile_Write";
  const uint64_t dataSize = handle->dataSize;
  // Leaving early keeps end - 1 below from wrapping at position 0, and a zero-length write past
  // the end does not grow the file.
  if (length == 0) {
    return ENCFILE_SUCCESS;
  }
  // Every block the write reaches must have a file offset that fits in 63 bits.
  uint64_t end = handle->position + length;
  // The first test catches wrap-around of the sum; the second works on the block holding the last
  // byte written.
  if (end < handle->position ||
      1 + (end - 1) / dataSize >= static_cast<uint64_t>(INT64_MAX) / handle->storedBlockSize - 1) {
    return FromFileIO(FILEIO_WRITE_ERROR_FBIG);
  }
  while (*written < length) {
    uint64_t index = 1 + handle->position / dataSize;
    uint64_t offset = handle->position % dataSize;
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - *written, dataSize - offset));
    uint64_t lastIndex = handle->blocksInUse - 1;
    EncFileResult result;

    // Sealing is needed only when the write goes beyond the last block and that block is partly
    // filled. A lastIndex of 0 means there is no data block yet.
    if (index > lastIndex && lastIndex != 0 && handle->plainSize % dataSize != 0) {
      result = EncFileSealLastBlock(handle);
      if (result != ENCFILE_SUCCESS) {
        return result;
      }
    }
    if (!EncFileCacheHolds(handle, index)) {
      // plainBlock is about to be reused, so changes to the block in it have to reach the file
      // first.
      result = EncFileWriteBackCache(handle);
      if (result != ENCFILE_SUCCESS) {
        Log("%s: error 1.\n", kName);
        return result;
      }
      // Invalid until the new bytes are in place, so a failure in between cannot leave a block
      // that looks usable.
      handle->cacheValid = false;
      handle->cacheIndex = index;
      if (index < handle->blocksInUse) {
        // A write covering the whole block needs nothing of the old content, so the read is
        // skipped. A partial one must load the block to keep the bytes around it.
        if (chunk != dataSize) {
          result = EncFileReadBlock(handle, index);
          if (result != ENCFILE_SUCCESS) {
            Log("%s: error 3.\n", kName);
            return result;
          }
        }
      } else {
        // The write starts past the blocks in use, so the skipped blocks are stored as zeros
        // first. With 2 blocks in use and a write into block 5, blocks 2, 3 and 4 are written here
        // and 5 stays in the cache.
        memset(handle->plainBlock, 0, dataSize);
        for (uint64_t gap = handle->blocksInUse; gap < index; gap++) {
          handle->cacheIndex = gap;
          // Encryption goes from plainBlock into storedBlock, so the zeros remain for the next
          // round. Each block still gets its own IV and MAC.
          result = EncFileWriteBlock(handle);
          if (result != ENCFILE_SUCCESS) {
            Log("%s: error 2.\n", kName);
            return result;
          }
        }
        handle->cacheIndex = index;
        // Raised only after the gap is filled, so a failure in the loop leaves the old end in
        // force.
        handle->blocksInUse = index + 1;
      }
    }
    memcpy(handle->plainBlock + offset, bytes + *written, chunk);
    handle->cacheValid = true;
    handle->cacheDirty = true;
    handle->position += chunk;
    *written += chunk;
    // Overwriting existing bytes leaves the size and so the header alone; only growth makes a
    // header write necessary.
    if (handle->position > handle->plainSize) {
      handle->plainSize = handle->position;
      handle->headerDirty = true;
    }
  }
  return ENCFILE_SUCCESS;
}

// Copies block by block until length is met. If the data ends sooner the result is the end-of-file
// error, with the bytes copied up to there counted in done.
EncFileResult EncFileReadEncrypted(EncFile *handle, uint8_t *buffer, size_t length, size_t *done) {
  const uint64_t dataSize = handle->dataSize;
  while (*done < length) {
    uint64_t index = 1 + handle->position / dataSize;
    uint64_t offset = handle->position % dataSize;
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - *done, dataSize - offset));
    uint64_t lastIndex = handle->blocksInUse - 1;
    if (index >= lastIndex) {
      // Also catches an empty file, where lastIndex is 0 and the smallest data index is 1.
      if (index > lastIndex) {
        return FromFileIO(FILEIO_READ_ERROR_EOF);
      }
      uint64_t inLast = handle->plainSize % dataSize;
      // A remainder of 0 means a full last block, not an empty one: 8128 bytes fill two blocks of
      // 4064.
      if (inLast == 0) {
        inLast = dataSize;
      }
      if (offset >= inLast) {
        return FromFileIO(FILEIO_READ_ERROR_EOF);
      }
      // With size 5000, a read of 200 bytes at 4900 finds offset 836 in block 2 and is cut to 100.
      // The next round then starts at offset 936, the end, and reports end of file.
      chunk = static_cast<size_t>(std::min<uint64_t>(chunk, inLast - offset));
    }
    if (!EncFileCacheHolds(handle, index)) {
      // A read can cause a write: the one cache slot may hold changes that are not yet in the
      // file.
      EncFileResult result = EncFileWriteBackCache(handle);
      if (result != ENCFILE_SUCCESS) {
        return result;
      }
      result = EncFileReadBlock(handle, index);
      if (result != ENCFILE_SUCCESS) {
        return result;
      }
    }
    memcpy(buffer + *done, handle->plainBlock + offset, chunk);
    handle->position += chunk;
    *done += chunk;
  }
  return ENCFILE_SUCCESS;
}

/* Checks the header read from an existing file and takes its block geometry. */
EncFileResult EncFileTakeHeader(EncFile *handle, const EncFileHeader &header, uint64_t fileSize) {
  if (header.magic != ENCFILE_MAGIC) {
    return ENCFILE_ERROR_BAD_MAGIC;
  }
  if (header.version != ENCFILE_VERSION) {
    return ENCFILE_ERROR_BAD_VERSION;
  }
  // handle->ivSize is above zero, so comparing with it first also rules out a division by zero in
  // the remainder. The data must be whole cipher blocks for CBC.
  if (header.ivSize != handle->ivSize || header.macSize != kMacSize ||
      header.dataSize % header.ivSize != 0) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  if (header.dataSize < kMinDataSize || header.dataSize > kMaxDataSize ||
      header.padSize > kMaxPadSize) {
    return ENCFILE_ERROR_CORRUPT;
  }
  // Computed in 64 bits so that the sum cannot wrap.
  uint64_t storedBlockSize =
      uint64_t{header.dataSize} + header.ivSize + header.macSize + header.padSize;
  uint64_t wholeBlocks = fileSize / storedBlockSize;
  // One block is the header, so three whole blocks of 4064 data bytes can hold at most 8128. A
  // smaller size is fine, as a shrink keeps its blocks. Testing for zero blocks first keeps the
  // subtraction from wrapping.
  if (wholeBlocks == 0 || (wholeBlocks - 1) * header.dataSize < header.plainSize) {
    return ENCFILE_ERROR_CORRUPT;
  }
  // The handle takes the values only after every check has passed.
  handle->magic = header.magic;
  handle->version = header.version;
  handle->dataSize = header.dataSize;
  handle->macSize = header.macSize;
  handle->padSize = header.padSize;
  handle->plainSize = header.plainSize;
  handle->storedBlockSize = storedBlockSize;
  handle->blocksInUse = BlocksInUse(header.plainSize, header.dataSize);
  return ENCFILE_SUCCESS;
}

// The cipher, the MAC and the IV are settled before the file is touched, so an unsuitable key
// neither creates nor truncates anything. On failure the handle is left half-built for
// EncFile_Create to destroy.
EncFileResult EncFileOpenEncrypted(EncFile *handle, const char *path, uint32_t access,
                                   FileIOOpenAction action, int mode, CryptoKey *key) {
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  int32_t cipherBlockSize = CryptoCipher_GetBlockSize(cipher);
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_TYPE_SYMMETRIC || cipherBlockSize <= 0 ||
      cipherBlockSize > static_cast<int32_t>(kMaxIVSize)) {
    return ENCFILE_ERROR_CRYPTO;
  }
  if (CryptoKeyedHash_FromString(kMacName, &handle->mac) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  // The handle holds its own reference, so the caller may release the key while the file is open.
  handle->key = CryptoKey_Ref(key);
  handle->ivSize = static_cast<uint32_t>(cipherBlockSize);
  handle->runningIV = static_cast<uint8_t *>(calloc(1, handle->ivSize));
  if (handle->runningIV == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  // A random start keeps the IVs of one opening from repeating those of an earlier one.
  if (CryptoRandom_GetBytes(handle->runningIV, handle->ivSize) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  // Blocks are written at their own offsets; appending would put them elsewhere.
  FileIOResult openResult =
      FileIO_Create(&handle->file, path, access & ~FILEIO_OPEN_APPEND, action, mode);
  if (openResult != FILEIO_SUCCESS) {
    return FromFileIO(openResult);
  }
  handle->physicalOffset = 0;
  int64_t fileSize = FileIO_GetSize(&handle->file);
  if (fileSize < 0) {
    return FromFileIO(FILEIO_ERROR);
  }

  // An empty file, whether new, truncated or found that way, is set up as a new encrypted file.
  if (fileSize == 0) {
    handle->magic = ENCFILE_MAGIC;
    handle->version = ENCFILE_VERSION;
    handle->macSize = kMacSize;
    handle->padSize = 0;
    handle->plainSize = 0;
    // With a 16-byte IV and 16-byte MAC this gives 4064 data bytes, so a stored block fills 4096
    // bytes exactly.
    handle->dataSize = std::max(kStoredBlockTarget - handle->ivSize - handle->macSize, 32u);
    handle->storedBlockSize =
        uint64_t{handle->dataSize} + handle->ivSize + handle->macSize + handle->padSize;
    handle->blocksInUse = 1;
    handle->headerDirty = true;
    EncFileResult result = EncFileAllocateCache(handle);
    // The header is written at once, so a file closed without any data can still be opened as an
    // encrypted one.
    return result != ENCFILE_SUCCESS ? result : EncFile_Flush(handle);
  }

  // The block size is not known yet, so just the header bytes are read at this stage.
  uint8_t header[ENCFILE_HEADER_SIZE] = {};
  size_t got = 0;
  FileIOResult readResult = FileIO_Read(&handle->file, header, sizeof header, &got);
  handle->physicalOffset = kUnknownOffset;
  // End of file is let through here, because the number of bytes obtained decides below what kind
  // of failure it is.
  if (readResult != FILEIO_SUCCESS && readResult != FILEIO_READ_ERROR_EOF) {
    return FromFileIO(readResult);
  }
  // Too few bytes for the magic, or the wrong ones, mean a file of another kind; the right magic
  // with a short header means a damaged one.
  if (got < sizeof handle->magic || Endian_LoadLE32(header) != ENCFILE_MAGIC) {
    return ENCFILE_ERROR_BAD_MAGIC;
  }
  if (got < sizeof header) {
    return ENCFILE_ERROR_CORRUPT;
  }
  EncFileResult result =
      EncFileTakeHeader(handle, ParseHeader(header), static_cast<uint64_t>(fileSize));
  if (result != ENCFILE_SUCCESS) {
    return result;
  }
  result = EncFileAllocateCache(handle);
  if (result == ENCFILE_SUCCESS) {
    // This is the first use of the key on the file, so a wrong key shows up here as
    // ENCFILE_ERROR_BAD_MAC.
    result = EncFileReadBlock(handle, 0);
  }
  // The geometry came from an unauthenticated read; block 0 must agree with it.
  if (result == ENCFILE_SUCCESS && memcmp(handle->plainBlock, header, sizeof header) != 0) {
    result = ENCFILE_ERROR_CORRUPT;
  }
  return result;
}

/* Copies count bytes from source to destination, at their positions. */
EncFileResult EncFileCopyData(EncFile *source, EncFile *destination, uint64_t count) {
  // The buffer matches the block size of the encrypted side, the source first, so that reads stay
  // on block boundaries and each block is decrypted once.
  size_t bufferSize = source->key != nullptr        ? source->dataSize
                      : destination->key != nullptr ? destination->dataSize
                                                    : kPlainCopyBuffer;
  uint8_t *buffer = static_cast<uint8_t *>(malloc(bufferSize));
  if (buffer == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  EncFileResult result = ENCFILE_SUCCESS;
  while (count > 0 && result == ENCFILE_SUCCESS) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, bufferSize));
    result = EncFile_Read(source, buffer, chunk, nullptr);
    if (result == ENCFILE_SUCCESS) {
      result = EncFile_Write(destination, buffer, chunk, nullptr);
    }
    count -= chunk;
  }
  // The buffer held plaintext, so it is wiped after failures too.
  Crypto_WipeAndFree(buffer, bufferSize);
  return result;
}

/* The copy of EncFile_CopyContents; with syncDestination the copy is on disk before it closes. */
EncFileResult EncFileCopyContents(const char *sourcePath, CryptoKey *sourceKey,
                                  const char *destinationPath, CryptoKey *destinationKey,
                                  bool overwrite, bool syncDestination) {
  EncFile *source = nullptr;
  EncFileResult result =
      EncFile_Open(&source, sourcePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, sourceKey);
  if (result != ENCFILE_SUCCESS) {
    return result;
  }
  int64_t size = EncFile_GetSize(source);
  if (size < 0) {
    EncFile_Close(source);
    return FromFileIO(FILEIO_ERROR);
  }
  // Truncating the destination would destroy the source before it is read.
  if (overwrite && File_IsSameFile(sourcePath, destinationPath)) {
    Log("%s: source and destination are the same file.\n", "EncFile_CopyContents");
    EncFile_Close(source);
    // The returned code is the general FileIO error, so errno carries the actual reason.
    errno = EINVAL;
    return FromFileIO(FILEIO_ERROR);
  }
  EncFile *destination = nullptr;
  result =
      EncFile_Open(&destination, destinationPath, FILEIO_OPEN_ACCESS_RW,
                   overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE, destinationKey);
  // The destination is not deleted here, since a failed open may have met a file that belongs to
  // someone else.
  if (result != ENCFILE_SUCCESS) {
    EncFile_Close(source);
    return result;
  }
  result = EncFileCopyData(source, destination, static_cast<uint64_t>(size));
  if (result == ENCFILE_SUCCESS && syncDestination) {
    // The flush must precede the sync, as the last block and the header may still be in memory.
    result = EncFile_Flush(destination);
    if (result == ENCFILE_SUCCESS && FileIO_Sync(EncFile_GetFileIO(destination)) != 0) {
      result = FromFileIO(FILEIO_ERROR);
    }
  }
  EncFile_Close(source);
  // Closing stores whatever is still cached, so its failure means an incomplete copy. The source
  // was only read, and its close result is ignored.
  if (EncFile_Close(destination) != 0 && result == ENCFILE_SUCCESS) {
    result = FromFileIO(FILEIO_ERROR);
  }
  if (result != ENCFILE_SUCCESS) {
    // The destination is ours: delete the entry, never what a link there points to.
    File_UnlinkNoFollow(destinationPath);
  }
  return result;
}

// Releases memory only; the temporary file must already have been renamed or deleted.
void EncFileFreeRewrite(EncFileRewrite *rewrite) {
  Unicode_Free(rewrite->path);
  Unicode_Free(rewrite->tempPath);
  free(rewrite);
}

}  // namespace

// Syncs the directory so that a rename in it survives a crash. Failures are ignored, because the
// rename itself has already taken effect.
void EncFileSyncDirectoryOf(const char *path) {
  char *directory = nullptr;
  char *base = nullptr;
  File_GetPathName(path, &directory, &base);
  // A bare file name has no directory part and stands for the current directory.
  const char *name = directory == nullptr || directory[0] == '\0' ? "." : directory;
  int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd != -1) {
    fsync(fd);
    close(fd);
  }
  free(directory);
  free(base);
}

// With a null key the file is opened as plain, otherwise as encrypted. The handle is set only on
// success; on failure whatever was built is destroyed here.
EncFileResult EncFile_Create(EncFile **handle, const char *path, uint32_t access,
                             FileIOOpenAction action, int mode, CryptoKey *key) {
  *handle = nullptr;
  EncFile *file = static_cast<EncFile *>(calloc(1, sizeof(EncFile)));
  if (file == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  FileIO_Init(&file->file);
  file->physicalOffset = kUnknownOffset;
  // Read access is needed even by writers: a partial block write loads the block first, and the
  // plain path looks at the magic.
  access |= FILEIO_OPEN_ACCESS_READ;

  if (key == nullptr) {
    FileIOResult openResult = FileIO_Create(&file->file, path, access, action, mode);
    if (openResult != FILEIO_SUCCESS) {
      EncFileDestroy(file);
      return FromFileIO(openResult);
    }
    uint8_t magic[4];
    // An encrypted file must not be taken for a plain one and overwritten. A file too short for
    // four bytes fails this read and counts as plain.
    if (FileIO_Read(&file->file, magic, sizeof magic, nullptr) == FILEIO_SUCCESS &&
        Endian_LoadLE32(magic) == ENCFILE_MAGIC) {
      EncFileDestroy(file);
      return ENCFILE_ERROR_NEED_KEY;
    }
    // The test above moved the descriptor, and plain reads and writes start from wherever it
    // stands.
    FileIO_Seek(&file->file, 0, FILEIO_SEEK_BEGIN);
    *handle = file;
    return ENCFILE_SUCCESS;
  }

  EncFileResult result = EncFileOpenEncrypted(file, path, access, action, mode, key);
  if (result != ENCFILE_SUCCESS) {
    EncFileDestroy(file);
    return result;
  }
  *handle = file;
  return ENCFILE_SUCCESS;
}

EncFileResult EncFile_Open(EncFile **handle, const char *path, uint32_t access,
                           FileIOOpenAction action, CryptoKey *key) {
  return EncFile_Create(handle, path, access, action, 0600, key);
}

// The count is reported on failure too, so a caller can use the bytes that came before the end of
// the file.
EncFileResult EncFile_Read(EncFile *handle, void *buffer, size_t length, size_t *bytesRead) {
  size_t done = 0;
  EncFileResult result;
  if (handle->key == nullptr) {
    result = FromFileIO(FileIO_Read(&handle->file, buffer, length, &done));
  } else {
    result = EncFileReadEncrypted(handle, static_cast<uint8_t *>(buffer), length, &done);
  }
  if (bytesRead != nullptr) {
    *bytesRead = done;
  }
  return result;
}

EncFileResult EncFile_Write(EncFile *handle, const void *bytes, size_t length,
                            size_t *bytesWritten) {
  size_t done = 0;
  EncFileResult result;
  if (handle->key == nullptr) {
    result = FromFileIO(FileIO_Write(&handle->file, bytes, length, &done));
  } else {
    result = EncFileWriteEncrypted(handle, static_cast<const uint8_t *>(bytes), length, &done);
  }
  if (bytesWritten != nullptr) {
    *bytesWritten = done;
  }
  return result;
}

// On an encrypted handle this only moves position and does no file access. Going past the end is
// allowed, and the file grows only if a write follows.
int64_t EncFile_Seek(EncFile *handle, int64_t offset, int origin) {
  if (handle->key == nullptr) {
    if (origin < FILEIO_SEEK_BEGIN || origin > FILEIO_SEEK_END) {
      errno = EINVAL;
      return -1;
    }
    return FileIO_Seek(&handle->file, offset, static_cast<FileIOSeekOrigin>(origin));
  }
  uint64_t base;
  switch (origin) {
    case FILEIO_SEEK_BEGIN:
      base = 0;
      break;
    case FILEIO_SEEK_CURRENT:
      base = handle->position;
      break;
    case FILEIO_SEEK_END:
      base = handle->plainSize;
      break;
    default:
      Panic("NOT_REACHED %s:%d\n", "lib/encFile/encFile", __LINE__);
  }
  uint64_t newPosition;
  if (offset < 0) {
    // Negating as unsigned also works for INT64_MIN, whose positive value does not fit in an
    // int64_t.
    uint64_t back = uint64_t{0} - static_cast<uint64_t>(offset);
    // Moving back past the start stops at 0: from position 10, an offset of -25 gives 0 and no
    // error.
    newPosition = back > base ? 0 : base - back;
  } else {
    newPosition = base + static_cast<uint64_t>(offset);
    // Catches both a wrapped sum and a result too large to return; the position stays as it was.
    if (newPosition < base || newPosition > static_cast<uint64_t>(INT64_MAX)) {
      return -1;
    }
  }
  handle->position = newPosition;
  return static_cast<int64_t>(newPosition);
}

int64_t EncFile_GetSize(EncFile *handle) {
  if (handle->key == nullptr) {
    return FileIO_GetSize(&handle->file);
  }
  // Includes growth that has not been flushed to the header yet.
  return static_cast<int64_t>(handle->plainSize);
}

// For an encrypted handle, growing is done by a write and shrinking by changing the header and the
// cache alone.
bool EncFile_SetSize(EncFile *handle, uint64_t size) {
  if (handle->key == nullptr) {
    return FileIO_Truncate(&handle->file, size);
  }
  if (size == handle->plainSize) {
    return true;
  }
  if (size > handle->plainSize) {
    uint64_t savedPosition = handle->position;
    // Writing one zero as the last byte makes the write path fill what lies before it. Growing
    // from 0 to 5000 stores block 1 as zeros and leaves block 2 in the cache.
    handle->position = size - 1;
    const uint8_t zero = 0;
    EncFileResult result = EncFile_Write(handle, &zero, 1, nullptr);
    // Restored after failure as well, since a resize must not move the caller's position.
    handle->position = savedPosition;
    return result == ENCFILE_SUCCESS;
  }
  // The blocks past the new end stay on disk. EncFileReadBlock hides the old tail of the last
  // block, and EncFileSealLastBlock erases it before the file grows beyond that block.
  handle->headerDirty = true;
  handle->plainSize = size;
  handle->blocksInUse = BlocksInUse(size, handle->dataSize);
  if (handle->cacheValid && handle->cacheIndex != 0) {
    uint64_t lastIndex = handle->blocksInUse - 1;
    uint64_t tail = size % handle->dataSize;
    // The cached copy must follow the same rule as a block read from disk. Shrinking from 9000 to
    // 5000 with block 2 cached clears its bytes from 936 on.
    if (handle->cacheIndex == lastIndex && tail != 0) {
      memset(handle->plainBlock + tail, 0, handle->dataSize - tail);
    } else if (handle->cacheIndex > lastIndex) {
      // The block is now beyond the end, so it is dropped even if dirty.
      handle->cacheValid = false;
    }
  }
  return true;
}

EncFileResult EncFile_Flush(EncFile *handle) {
  if (handle->key == nullptr) {
    return ENCFILE_SUCCESS;
  }
  // Must come first, because the header is built in the same buffer as the cached data. It also
  // puts the data in the file ahead of the size that counts it.
  EncFileResult result = EncFileWriteBackCache(handle);
  if (result != ENCFILE_SUCCESS || !handle->headerDirty) {
    return result;
  }
  memset(handle->plainBlock, 0, handle->dataSize);
  SerializeHeader(handle, handle->plainBlock);
  // The cache now belongs to block 0, so the next data access loads its block again.
  handle->cacheIndex = 0;
  handle->cacheValid = true;
  handle->cacheDirty = true;
  result = EncFileWriteBlock(handle);
  // After a failure the header stays marked, and a later flush writes it again.
  if (result == ENCFILE_SUCCESS) {
    handle->headerDirty = false;
  }
  return result;
}

// The handle is gone afterwards even when -1 is returned, so a failed close cannot be repeated. A
// caller that wants to retry should call EncFile_Flush first.
int EncFile_Close(EncFile *handle) {
  if (handle == nullptr) {
    return 0;
  }
  bool flushed = EncFile_Flush(handle) == ENCFILE_SUCCESS;
  bool closed = EncFileDestroy(handle);
  return flushed && closed ? 0 : -1;
}

bool EncFile_IsEncrypted(const EncFile *handle) {
  return handle->key != nullptr;
}

// The descriptor still belongs to the handle. Code that moves it on an encrypted file must call
// EncFileForgetOffset, or the next block may go to the wrong place.
FileIODescriptor *EncFile_GetFileIO(EncFile *handle) {
  return &handle->file;
}

void EncFileForgetOffset(EncFile *handle) {
  handle->physicalOffset = kUnknownOffset;
}

// Looks at the first four bytes only, so success says nothing about the rest of the file. A file
// shorter than that gives the read error and not BAD_MAGIC.
EncFileResult EncFile_CheckMagic(const char *path) {
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = FileIO_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    return FromFileIO(result);
  }
  uint8_t magic[4];
  result = FileIO_Read(&file, magic, sizeof magic, nullptr);
  FileIO_Close(&file);
  if (result != FILEIO_SUCCESS) {
    return FromFileIO(result);
  }
  return Endian_LoadLE32(magic) == ENCFILE_MAGIC ? ENCFILE_SUCCESS : ENCFILE_ERROR_BAD_MAGIC;
}

EncFileResult EncFile_CopyContents(const char *sourcePath, CryptoKey *sourceKey,
                                   const char *destinationPath, CryptoKey *destinationKey,
                                   bool overwrite) {
  return EncFileCopyContents(sourcePath, sourceKey, destinationPath, destinationKey, overwrite,
                             false);
}

// Copies path under the new key into a temporary file beside it, leaving the original untouched. A
// successful call must be followed by exactly one of EncFile_FinishRewrite or
// EncFile_AbortRewrite, as each of them frees the record.
EncFileResult EncFile_BeginRewrite(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                                   EncFileRewrite **rewrite) {
  *rewrite = nullptr;
  uint32_t number = 0;
  if (CryptoRandom_GetBytes(&number, sizeof number) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  EncFileRewrite *record = static_cast<EncFileRewrite *>(calloc(1, sizeof *record));
  if (record == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  // Path, suffix, 8 hex digits and terminator: "disk" with number 42 becomes "disk.tmp0000002a",
  // 16 characters in 17 bytes.
  size_t tempLength = strlen(path) + sizeof ".tmp" - 1 + 8 + 1;
  char *tempPath = static_cast<char *>(malloc(tempLength));
  if (tempPath == nullptr) {
    free(record);
    return ENCFILE_ERROR_NOMEM;
  }
  snprintf(tempPath, tempLength, "%s.tmp%08" PRIx32, path, number);
  record->path = Unicode_Copy(path);
  record->tempPath = Unicode_Copy(tempPath);
  free(tempPath);

  // Exclusive creation: an existing file (or link) at the temporary name is never reused.
  EncFileResult result = EncFileCopyContents(path, oldKey, record->tempPath, newKey, false, true);
  // The copy has already deleted any file it made, so only the record is left to free.
  if (result != ENCFILE_SUCCESS) {
    EncFileFreeRewrite(record);
    return result;
  }
  *rewrite = record;
  return ENCFILE_SUCCESS;
}

EncFileResult EncFile_FinishRewrite(EncFileRewrite *rewrite) {
  // A plain rename: the original is replaced in one step or not at all.
  EncFileResult result = ENCFILE_SUCCESS;
  int error = FileRename(rewrite->tempPath, rewrite->path);
  if (error != 0) {
    Log("%s: rename failed: %s.\n", "EncFile_FinishRewrite", strerror(error));
    File_UnlinkNoFollow(rewrite->tempPath);
    result = FromFileIO(FILEIO_ERROR);
  } else {
    EncFileSyncDirectoryOf(rewrite->path);
  }
  // The record is freed on failure too, when the temporary file is already gone, so a failed
  // finish must not be followed by an abort.
  EncFileFreeRewrite(rewrite);
  return result;
}

// The original was not changed by the rewrite, so deleting the copy undoes it fully.
void EncFile_AbortRewrite(EncFileRewrite *rewrite) {
  File_UnlinkNoFollow(rewrite->tempPath);
  EncFileFreeRewrite(rewrite);
}

// Looks in the table above first, then treats the code as a FileIO one if it is in that range.
// Other codes are logged and get a general text, so the caller need not handle them apart.
const char *EncFile_MsgError(int code) {
  const ErrTableEntry *entry = ErrTable_Lookup(kEncFileErrors, code);
  if (entry != nullptr) {
    return entry->message;
  }
  if (code >= FILEIO_SUCCESS && code < FILEIO_ERROR_LAST) {
    return FileIO_MsgError(static_cast<FileIOResult>(code));
  }
  Warning("%s: bad code %d\n", "EncFile_MsgError", code);
  return kUnknownFileIOText;
}

const char *EncFile_ErrorToString(int code) {
  return ErrTable_StripMsgId(EncFile_MsgError(code));
}
