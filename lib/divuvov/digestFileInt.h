/*
 * The open digest record shared by the digest file and hashing code.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digestLib.h"

struct DigestLibFile {
  DigestLibFileHeader header{};
  DiskHandle *dataDisk = nullptr;
  DiskHandle *digestDisk = nullptr;
  std::vector<uint32_t> hashBits; /* one bit per block: its hash is valid */
  std::vector<uint32_t> journal;  /* one bit per journal chunk: its hashes are stale */
  uint64_t digestCapacity = 0;
  std::vector<uint8_t> zeroHash; /* hash of an all-zero block, made on first use */
  uint32_t digestFlags = 0;      /* of the digest disk's handle */
  uint32_t callerFlags = 0;
  bool singleLink = true;
  bool recomputeAtClose = false;
  bool asyncWriteError = false;
  bool grown = false;
  bool inSync = false;
  bool journalOpen = false; /* the stored header says stale (valid 0) under the current CID */
  uint8_t storedValid = 0;
  std::string path;
};

inline bool DigestBitTest(const std::vector<uint32_t> &bits, uint64_t index) {
  return index / 32 < bits.size() && ((bits[index / 32] >> (index % 32)) & 1) != 0;
}

inline void DigestBitAssign(std::vector<uint32_t> *bits, uint64_t index, bool value) {
  if (index / 32 >= bits->size()) {
    return;
  }
  uint32_t mask = 1U << (index % 32);
  if (value) {
    (*bits)[index / 32] |= mask;
  } else {
    (*bits)[index / 32] &= ~mask;
  }
}

uint32_t DigestFileSync(DigestLibFile *digest);
uint32_t DigestValidHashes(DigestLibFile *digest);
/* Forgets hash bits not yet stored: they may stand for hashes that never reached the disk. */
void DigestFileReloadHashBits(DigestLibFile *digest);
