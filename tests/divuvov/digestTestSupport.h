/*
 * Test support: what the digest of a disk at a path says about itself.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "digestLib.h"
#include "divuVov.h"

/* The valid hashes of the digest of the disk at path, as its open reports them (and its block
 * count in *blocks when asked). */
inline uint32_t ValidOf(const std::string &path, uint32_t *blocks = nullptr) {
  DiskHandle *handle = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), 0u);
  void *raw = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DigestGetInfo(handle, nullptr, &raw)), 0u);
  uint32_t valid = 0;
  if (raw != nullptr) {
    valid = static_cast<DigestLibInfo *>(raw)->validHashes;
    if (blocks != nullptr) {
      *blocks = static_cast<DigestLibInfo *>(raw)->blockCount;
    }
  }
  DigestLib_FreeInfo(raw);
  DivuVov_Close(handle);
  return valid;
}

/* The blocks the full check finds differing from their stored hashes. */
inline uint32_t MismatchesOf(const std::string &path) {
  uint32_t mismatches = 99;
  void *record = nullptr;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DigestCheck(path.c_str(), nullptr, 0, nullptr, nullptr,
                                                  &mismatches, &record)),
            0u);
  DigestLib_FreeMismatchList(record);
  return mismatches;
}
