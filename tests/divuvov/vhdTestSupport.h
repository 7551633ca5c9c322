/*
 * Test support for virtual hard disks: fixed, dynamic and differencing files written byte by
 * byte from the format's tables (big-endian footer and header, block allocation table, sector
 * bitmaps, parent locators), and Parallels images and bundles.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "endianness.h"

namespace vhdtest {

constexpr uint64_t kSector = 512;
constexpr uint32_t kFixed = 2;
constexpr uint32_t kDynamic = 3;
constexpr uint32_t kDifferencing = 4;
constexpr uint32_t kW2ru = 0x57327275;
constexpr uint32_t kW2ku = 0x57326b75;
constexpr uint32_t kBlock512K = 0x80000;
constexpr uint32_t kBlock2M = 0x200000;

inline void PutBE32(std::string *bytes, size_t offset, uint32_t value) {
  Endian_StoreBE32(&(*bytes)[offset], value);
}
inline void PutBE64(std::string *bytes, size_t offset, uint64_t value) {
  Endian_StoreBE64(&(*bytes)[offset], value);
}

/* One's complement of the byte sum, with the checksum field counted as zero. */
inline uint32_t Checksum(const std::string &bytes) {
  uint32_t sum = 0;
  for (unsigned char byte : bytes) {
    sum += byte;
  }
  return ~sum;
}

/* The 512-byte footer. */
inline std::string Footer(uint32_t diskType, uint64_t currentSize, uint64_t dataOffset) {
  std::string footer(512, '\0');
  memcpy(&footer[0], "conectix", 8);
  PutBE32(&footer, 8, 2);           /* features */
  PutBE32(&footer, 12, 0x00010000); /* file format version */
  PutBE64(&footer, 16, dataOffset);
  PutBE32(&footer, 24, 0x1234567);  /* time stamp */
  memcpy(&footer[28], "tst ", 4);   /* creator application */
  PutBE32(&footer, 32, 0x00010000); /* creator version */
  PutBE32(&footer, 36, 0x5769326B); /* creator host OS */
  PutBE64(&footer, 40, currentSize);
  PutBE64(&footer, 48, currentSize);
  PutBE32(&footer, 56, 0x01020304); /* geometry */
  PutBE32(&footer, 60, diskType);
  for (int i = 0; i < 16; i++) {
    footer[68 + i] = static_cast<char>(0xA0 + i);
  }
  PutBE32(&footer, 64, Checksum(footer));
  return footer;
}

/* ASCII text as UTF-16, big- or little-endian. */
inline std::string Utf16(const std::string &text, bool bigEndian) {
  std::string bytes;
  for (char character : text) {
    if (bigEndian) {
      bytes += '\0';
      bytes += character;
    } else {
      bytes += character;
      bytes += '\0';
    }
  }
  return bytes;
}

/* A fixed disk: the data, then the footer (511 bytes of it in the short form). */
inline std::string FixedVhd(const std::string &data, bool shortFooter = false) {
  std::string footer = Footer(kFixed, data.size(), 0xFFFFFFFFFFFFFFFFull);
  return data + (shortFooter ? footer.substr(0, 511) : footer);
}

struct Locator {
  uint32_t code;
  std::string data;     /* stored as it is (build with Utf16(text, false)) */
  uint32_t length = 0;  /* the recorded length; 0: the data's size */
  bool pastEnd = false; /* the recorded offset lies beyond the file */
  uint64_t at = 0;      /* the recorded offset, where not 0 (the data is still stored) */
};

/* A dynamic or differencing disk. Layout: footer copy, header, BAT (whole sectors), locator data
 * (whole sectors each), blocks in allocation order, footer. */
class DynamicVhd {
 public:
  DynamicVhd(uint64_t capacitySectors, uint32_t blockSize = kBlock512K,
             uint32_t diskType = kDynamic)
      : capacity_(capacitySectors), blockSize_(blockSize), diskType_(diskType) {
    entries_ = static_cast<uint32_t>((capacity_ * kSector + blockSize_ - 1) / blockSize_);
  }

  uint32_t SectorsPerBlock() const { return blockSize_ / kSector; }
  uint32_t BitmapBytes() const { return (blockSize_ + kBlock2M - 1) / kBlock2M * 512; }
  uint32_t Entries() const { return entries_; }
  void SetEntries(uint32_t entries) { entries_ = entries; }
  void SetBlockSize(uint32_t blockSize) { headerBlockSize_ = blockSize; }
  void SetParentName(const std::string &name) { parentName_ = name; }
  void AddLocator(const Locator &locator) { locators_.push_back(locator); }
  /* A BAT entry to write instead of the block's real place (for corrupt files). */
  void OverrideEntry(uint32_t block, uint32_t entry) { overrides_[block] = entry; }

  /* Sector data in this file: its block is allocated and its bit set. */
  void SetSector(uint64_t sector, const std::string &data) {
    Block &block = BlockOf(sector / SectorsPerBlock());
    uint64_t offset = sector % SectorsPerBlock();
    block.bitmap[offset / 8] = static_cast<char>(block.bitmap[offset / 8] | (0x80 >> (offset % 8)));
    block.data.replace(offset * kSector, kSector, data);
  }
  /* Data in the block without its bit: readers must not see it. */
  void SetHiddenSector(uint64_t sector, const std::string &data) {
    Block &block = BlockOf(sector / SectorsPerBlock());
    block.data.replace(sector % SectorsPerBlock() * kSector, kSector, data);
  }
  void AllocateBlock(uint64_t block) { BlockOf(block); }

  uint64_t BatBytes() const { return (entries_ * 4ull + kSector - 1) / kSector * kSector; }
  uint64_t BlocksStart() const {
    uint64_t at = 1536 + BatBytes();
    for (const Locator &locator : locators_) {
      at += (locator.data.size() + kSector - 1) / kSector * kSector;
    }
    return at;
  }
  uint64_t BlockBytes() const { return BitmapBytes() + blockSize_; }

  std::string Bytes(bool shortFooter = false) const {
    std::string footer = Footer(diskType_, capacity_ * kSector, 512);
    std::string header(1024, '\0');
    memcpy(&header[0], "cxsparse", 8);
    PutBE64(&header, 8, 0xFFFFFFFFFFFFFFFFull);
    PutBE64(&header, 16, 1536);
    PutBE32(&header, 24, 0x00010000);
    PutBE32(&header, 28, entries_);
    PutBE32(&header, 32, headerBlockSize_ != 0 ? headerBlockSize_ : blockSize_);
    std::string name = Utf16(parentName_, true);
    header.replace(64, name.size() < 512 ? name.size() : 512, name.substr(0, 512));
    std::string locatorData;
    uint64_t locatorAt = 1536 + BatBytes();
    for (size_t i = 0; i < locators_.size() && i < 8; i++) {
      const Locator &locator = locators_[i];
      size_t entry = 576 + i * 24;
      uint64_t space = (locator.data.size() + kSector - 1) / kSector * kSector;
      PutBE32(&header, entry, locator.code);
      PutBE32(&header, entry + 4, static_cast<uint32_t>(space));
      PutBE32(&header, entry + 8,
              locator.length != 0 ? locator.length : static_cast<uint32_t>(locator.data.size()));
      PutBE64(&header, entry + 16,
              locator.at != 0   ? locator.at
              : locator.pastEnd ? 0x7FFFFFFF00ull
                                : locatorAt);
      std::string padded = locator.data;
      padded.resize(space, '\0');
      locatorData += padded;
      locatorAt += space;
    }
    PutBE32(&header, 36, Checksum(header));

    std::string bat(BatBytes(), '\xFF');
    std::string blocks;
    uint64_t at = BlocksStart();
    for (uint64_t block : order_) {
      const Block &content = blocks_.at(block);
      PutBE32(&bat, block * 4, static_cast<uint32_t>(at / kSector));
      blocks += content.bitmap + content.data;
      at += BlockBytes();
    }
    for (const auto &[block, entry] : overrides_) {
      PutBE32(&bat, block * 4, entry);
    }
    return footer + header + bat + locatorData + blocks +
           (shortFooter ? footer.substr(0, 511) : footer);
  }

 private:
  struct Block {
    std::string bitmap;
    std::string data;
  };
  Block &BlockOf(uint64_t block) {
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
      order_.push_back(block);
      found = blocks_
                  .emplace(block,
                           Block{std::string(BitmapBytes(), '\0'), std::string(blockSize_, '\0')})
                  .first;
    }
    return found->second;
  }

  uint64_t capacity_;
  uint32_t blockSize_;
  uint32_t diskType_;
  uint32_t entries_ = 0;
  uint32_t headerBlockSize_ = 0;
  std::string parentName_;
  std::vector<Locator> locators_;
  std::map<uint64_t, Block> blocks_;
  std::vector<uint64_t> order_;
  std::map<uint32_t, uint32_t> overrides_;
};

/* A sector of recognisable content. */
inline std::string SectorOf(uint64_t seed) {
  std::string data(kSector, '\0');
  for (size_t i = 0; i < kSector; i++) {
    data[i] = static_cast<char>((seed * 131 + i * 7 + 1) & 0xFF);
  }
  return data;
}

/*
 * Parallels images: the 64-byte little-endian header, the block table, the blocks.
 */
class ParallelsImage {
 public:
  ParallelsImage(uint32_t sectorsPerBlock, uint32_t blockCount, uint32_t totalSectors)
      : sectorsPerBlock_(sectorsPerBlock),
        blockCount_(blockCount),
        totalSectors_(totalSectors),
        table_(blockCount, 0) {
    heads_ = 1;
    cylinders_ = blockCount;
  }
  void SetGeometry(uint32_t heads, uint32_t cylinders) {
    heads_ = heads;
    cylinders_ = cylinders;
  }
  /* Table entries beyond the block count (read by bundles whose padding is no whole block). */
  void SetExtraEntries(uint32_t count) { table_.resize(blockCount_ + count, 0); }
  void SetSectorsPerBlockField(uint32_t value) { sectorsPerBlockField_ = value; }
  /* Block data (sectorsPerBlock sectors) for table index. */
  void SetBlock(uint32_t index, const std::string &data) { blocks_[index] = data; }
  void OverrideEntry(uint32_t index, uint32_t entry) { overrides_[index] = entry; }

  uint64_t DataStart() const { return (64 + table_.size() * 4 + kSector - 1) / kSector * kSector; }

  std::string Bytes() const {
    std::string header(64, '\0');
    memcpy(&header[0], "WithoutFreeSpace", 16);
    Endian_StoreLE32(&header[16], 2);
    Endian_StoreLE32(&header[20], heads_);
    Endian_StoreLE32(&header[24], cylinders_);
    Endian_StoreLE32(&header[28], sectorsPerBlockField_ != 0xFFFFFFFF ? sectorsPerBlockField_
                                                                      : sectorsPerBlock_);
    Endian_StoreLE32(&header[32], blockCount_);
    Endian_StoreLE32(&header[36], totalSectors_);
    std::string table(DataStart() - 64, '\0');
    std::string data;
    uint64_t at = DataStart() / kSector;
    for (const auto &[index, content] : blocks_) {
      Endian_StoreLE32(&table[index * 4], static_cast<uint32_t>(at));
      std::string block = content;
      block.resize(sectorsPerBlock_ * kSector, '\0');
      data += block;
      at += sectorsPerBlock_;
    }
    for (const auto &[index, entry] : overrides_) {
      Endian_StoreLE32(&table[index * 4], entry);
    }
    return header + table + data;
  }

 private:
  uint32_t sectorsPerBlock_;
  uint32_t blockCount_;
  uint32_t totalSectors_;
  uint32_t heads_;
  uint32_t cylinders_;
  uint32_t sectorsPerBlockField_ = 0xFFFFFFFF;
  std::vector<uint32_t> table_;
  std::map<uint32_t, std::string> blocks_;
  std::map<uint32_t, uint32_t> overrides_;
};

}  // namespace vhdtest
