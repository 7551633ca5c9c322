/*
 * Test support for the NFC library's disk kinds: a disk's sectors and disk data base entries as
 * the disk-library binding reads them, and the rename rule every file system must keep.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "divuVov.h"
#include "flatImage.h"
#include "nfcFile.h"
#include "nfcPutJournalSandbox.h"

/* The first sectors of the disk at path, read through its parents (empty when it cannot open). */
inline std::vector<uint8_t> NfcDiskContent(const std::string &path, size_t sectors) {
  DiskHandle *disk = nullptr;
  if (!DivuVov_IsSuccess(
          Nfc_DivuVov_Open(path.c_str(), OPEN_RDONLY | OPEN_PARENT, nullptr, &disk))) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::vector<uint8_t> bytes(sectors * 512);
  EXPECT_TRUE(
      DivuVov_IsSuccess(Nfc_DivuVov_Read(disk, 0, sectors, bytes.data(), nullptr, nullptr)));
  Nfc_DivuVov_Close(disk);
  return bytes;
}

/* One block of an in-place delta as a peer sends it: its head, then sectors 5 and 6 of the disk
 * written with 0x77. */
inline std::vector<uint8_t> NfcInPlaceDeltaBlock() {
  std::vector<uint8_t> block = {0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0};
  auto put = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
      block.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  put(0x24681357, 4);
  put(5, 8);
  put(2, 8);
  block.resize(block.size() + 2 * 512, 0x77);
  return block;
}

/* Every sector of the disk at path as the disk library reads it; empty when it cannot be opened or
 * read (a disk that went). */
inline std::vector<uint8_t> NfcWholeDiskContent(const std::string &path) {
  DiskHandle *disk = nullptr;
  std::vector<uint8_t> bytes;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &disk))) {
    return bytes;
  }
  uint64_t capacity = 0;
  Nfc_DivuVov_GetSize(disk, &capacity, nullptr);
  bytes.resize(capacity * 512);
  if (!DivuVov_IsSuccess(Nfc_DivuVov_Read(disk, 0, capacity, bytes.data(), nullptr, nullptr))) {
    bytes.clear();
  }
  Nfc_DivuVov_Close(disk);
  return bytes;
}

/* A disk data base entry of the disk at path, "<none>" or "<cannot open>". */
inline std::string NfcDiskEntry(const std::string &path, const char *key) {
  DiskHandle *disk = nullptr;
  if (!DivuVov_IsSuccess(Nfc_DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &disk))) {
    return "<cannot open>";
  }
  char *value = nullptr;
  std::string result = DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, key, &value)) && value != nullptr
                           ? value
                           : "<none>";
  free(value);
  Nfc_DivuVov_Close(disk);
  return result;
}

/* A flat disk made at source is renamed onto the disk made at dest: refused without bit 0 of the
 * flags (dest unchanged), then done with it; dest then reads as source did, with its "uuid", and
 * source is gone. */
inline void ExpectDiskRenameOverAnother(NfcSession *session, const std::string &source,
                                        const std::string &dest, size_t sectors) {
  ASSERT_FALSE(MakeFlatDisk(source, sectors, 7, "ddb.uuid = \"60 00 c2\"\n").empty());
  std::vector<uint8_t> data = NfcDiskContent(source, sectors);
  ASSERT_FALSE(MakeFlatDisk(dest, sectors, 9).empty());
  std::vector<uint8_t> old = NfcDiskContent(dest, sectors);
  EXPECT_EQ(Nfc_LocalRename(session, source.c_str(), dest.c_str(), NFC_FILE_DISK, 0, nullptr),
            NFC_WOULD_OVERWRITE);
  EXPECT_EQ(NfcDiskContent(dest, sectors), old);
  ASSERT_EQ(Nfc_LocalRename(session, source.c_str(), dest.c_str(), NFC_FILE_DISK, 1, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(NfcDiskContent(dest, sectors), data);
  EXPECT_EQ(NfcDiskEntry(dest, "uuid"), "60 00 c2");
  EXPECT_FALSE(std::filesystem::exists(source));
}
