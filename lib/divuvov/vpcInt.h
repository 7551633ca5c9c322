/*
 * Virtual hard disks inside the library: the big-endian footer shared by the fixed and the
 * dynamic kinds, the dynamic header, and the cylinder/head/sector rule of the format.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "divuVovError.h"

constexpr size_t VPC_FOOTER_SIZE = 512;
constexpr size_t VPC_DYNAMIC_HEADER_SIZE = 1024;
/* Footer copy and dynamic header: what a dynamic disk's header load reads at offset 0. */
constexpr size_t VPC_HEADER_LOAD_SIZE = VPC_FOOTER_SIZE + VPC_DYNAMIC_HEADER_SIZE;

constexpr uint32_t VPC_DISK_TYPE_FIXED = 2;
constexpr uint32_t VPC_DISK_TYPE_DYNAMIC = 3;
constexpr uint32_t VPC_DISK_TYPE_DIFFERENCING = 4;

constexpr uint32_t VPC_BAT_UNALLOCATED = 0xFFFFFFFF;
constexpr uint32_t VPC_BLOCK_SIZE_2M = 0x200000;
constexpr uint32_t VPC_BLOCK_SIZE_512K = 0x80000;

constexpr uint32_t VPC_LOCATOR_W2RU = 0x57327275; /* relative path */
constexpr uint32_t VPC_LOCATOR_W2KU = 0x57326b75; /* absolute path */
constexpr uint32_t VPC_NUM_LOCATORS = 8;
constexpr uint32_t VPC_MAX_LOCATOR_BYTES = 4096;

/* The footer in host order. */
struct VpcFooter {
  char cookie[8]; /* "conectix" */
  uint32_t features;
  uint32_t fileFormatVersion;
  uint64_t dataOffset;
  uint32_t timeStamp;
  char creatorApplication[4];
  uint32_t creatorVersion;
  uint32_t creatorHostOS;
  uint64_t originalSize;
  uint64_t currentSize; /* capacity in bytes */
  uint32_t diskGeometry;
  uint32_t diskType; /* VPC_DISK_TYPE_* */
  uint32_t checksum;
  uint8_t uniqueId[16];
  uint8_t savedState;
};

struct VpcParentLocator {
  uint32_t platformCode;
  uint32_t platformDataSpace;
  uint32_t platformDataLength; /* bytes */
  uint32_t reserved;
  uint64_t platformDataOffset; /* byte position in the file */
};

/* The dynamic header in host order; the parent's name stays UTF-16 big-endian. */
struct VpcDynamicHeader {
  char cookie[8]; /* "cxsparse" */
  uint64_t dataOffset;
  uint64_t tableOffset; /* byte position of the BAT */
  uint32_t headerVersion;
  uint32_t maxTableEntries;
  uint32_t blockSize;
  uint32_t checksum;
  uint8_t parentUniqueId[16];
  uint32_t parentTimeStamp;
  uint8_t parentUnicodeName[512];
  VpcParentLocator locators[VPC_NUM_LOCATORS];
};

/* Converts 512 footer bytes. */
void VpcFooterDecode(const uint8_t *bytes, VpcFooter *footer);
/* Converts 1024 dynamic-header bytes. */
void VpcDynamicHeaderDecode(const uint8_t *bytes, VpcDynamicHeader *header);
/* The cookie is "conectix" and the disk type one of the two given. */
bool VpcFooterIsOfType(const VpcFooter *footer, uint32_t typeA, uint32_t typeB);

/* Reads the footer at the end of a file of fileSize bytes (at least 512): the last 512 bytes, or
 * the last 511 when the size is no multiple of 512 (the missing last byte reads as zero). The
 * footer's byte offset goes to *footerOffset when asked. */
DivuVovError VpcReadTrailingFooter(uint32_t handleId, uint64_t fileSize,
                                   uint8_t bytes[VPC_FOOTER_SIZE], uint64_t *footerOffset);

/* Cylinders, heads and sectors per track of a capacity by the format's rule. */
void VpcComputeGeometry(uint64_t totalSectors, uint32_t *cylinders, uint32_t *heads,
                        uint32_t *sectorsPerTrack);
