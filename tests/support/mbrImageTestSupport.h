/*
 * Test support: a sparse disk image in memory with MBR and EBR writers (CHS values of a 255-head,
 * 63-sector geometry), read through a sector callback or written out as a file.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "endianness.h"

class MbrImage {
 public:
  static constexpr uint32_t kHeads = 255;
  static constexpr uint32_t kSectors = 63;

  struct Logical {
    uint8_t type;
    uint32_t count;
  };

  explicit MbrImage(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const { return capacity_; }

  uint8_t *Sector(uint64_t lba) { return sectors_[lba].data(); }

  /* One entry of the table at tableLba; relativeStart is counted from base (0 for the MBR). */
  void PutEntry(uint64_t tableLba, int slot, uint8_t type, uint64_t base, uint32_t relativeStart,
                uint32_t count, uint8_t boot = 0) {
    uint8_t *sector = Sector(tableLba);
    uint8_t *entry = sector + 446 + 16 * slot;
    entry[0] = boot;
    uint64_t first = base + relativeStart;
    PutChs(entry + 1, first);
    entry[4] = type;
    PutChs(entry + 5, count == 0 ? first : first + count - 1);
    Endian_StoreLE32(entry + 8, relativeStart);
    Endian_StoreLE32(entry + 12, count);
    sector[510] = 0x55;
    sector[511] = 0xAA;
  }

  void AddPrimary(int slot, uint8_t type, uint32_t start, uint32_t count, uint8_t boot = 0) {
    PutEntry(0, slot, type, 0, start, count, boot);
  }

  /* An extended partition from start over count sectors holding the logicals one after the
   * other, each behind its own EBR one track before it. */
  void AddExtended(int slot, uint32_t start, uint32_t count, const std::vector<Logical> &logicals) {
    PutEntry(0, slot, 0x05, 0, start, count);
    uint64_t ebr = start;
    for (size_t i = 0; i < logicals.size(); i++) {
      PutEntry(ebr, 0, logicals[i].type, ebr, kSectors, logicals[i].count);
      uint64_t next = ebr + kSectors + logicals[i].count;
      if (i + 1 < logicals.size()) {
        PutEntry(ebr, 1, 0x05, start, static_cast<uint32_t>(next - start),
                 kSectors + logicals[i + 1].count);
      }
      ebr = next;
    }
  }

  static int Read(void *context, uint64_t first, uint64_t count, void *buffer) {
    const MbrImage *image = static_cast<const MbrImage *>(context);
    if (first >= image->capacity_ || count > image->capacity_ - first) {
      return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++) {
      auto found = image->sectors_.find(first + i);
      if (found == image->sectors_.end()) {
        memset(out + i * 512, 0, 512);
      } else {
        memcpy(out + i * 512, found->second.data(), 512);
      }
    }
    return 1;
  }
  static bool ReadSectors(void *context, uint64_t first, uint64_t count, void *buffer) {
    return Read(context, first, count, buffer) != 0;
  }

  /* A sparse file of the whole capacity. */
  bool WriteFile(const std::string &path) const {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      return false;
    }
    bool ok = ftruncate(fd, static_cast<off_t>(capacity_ * 512)) == 0;
    for (const auto &[lba, bytes] : sectors_) {
      ok = ok && pwrite(fd, bytes.data(), 512, static_cast<off_t>(lba * 512)) == 512;
    }
    return close(fd) == 0 && ok;
  }

 private:
  static void PutChs(uint8_t *bytes, uint64_t lba) {
    uint64_t cylinder = lba / (kHeads * kSectors);
    uint32_t head = static_cast<uint32_t>(lba / kSectors % kHeads);
    uint32_t sector = static_cast<uint32_t>(lba % kSectors + 1);
    if (cylinder > 1023) {
      cylinder = 1023;
      head = kHeads - 1;
      sector = kSectors;
    }
    bytes[0] = static_cast<uint8_t>(head);
    bytes[1] = static_cast<uint8_t>(sector | ((cylinder >> 8) << 6));
    bytes[2] = static_cast<uint8_t>(cylinder & 0xFF);
  }

  uint64_t capacity_;
  std::map<uint64_t, std::array<uint8_t, 512>> sectors_;
};
