/*
 * Test support: a disk made of raw 512-byte sectors filled with a seeded pattern, the same as a
 * flat disk with a descriptor, and the bytes of a file range.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

/* Writes a disk of sectors 512-byte sectors at path and returns its bytes. */
inline std::vector<uint8_t> MakeFlatImage(const std::string &path, size_t sectors,
                                          uint32_t seed = 7) {
  std::vector<uint8_t> bytes(sectors * 512);
  std::mt19937 generator(seed);
  for (uint8_t &byte : bytes) {
    byte = static_cast<uint8_t>(generator());
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    bytes.clear();
  }
  if (fd >= 0) {
    close(fd);
  }
  return bytes;
}

/* The extent file of the flat disk whose descriptor is at descriptorPath: "<stem>-flat.plax". */
inline std::string FlatDiskExtentPath(const std::string &descriptorPath) {
  std::string stem = descriptorPath;
  size_t dot = stem.rfind('.');
  size_t slash = stem.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem.resize(dot);
  }
  return stem + "-flat.plax";
}

/* A monolithic flat disk: the descriptor at descriptorPath and its extent beside it, holding
 * sectors of the seeded pattern; ddbLines ("key = \"value\"" lines) join its disk data base.
 * Returns the disk's bytes (empty on failure). */
inline std::vector<uint8_t> MakeFlatDisk(const std::string &descriptorPath, size_t sectors,
                                         uint32_t seed = 7, const std::string &ddbLines = "") {
  std::string extent = FlatDiskExtentPath(descriptorPath);
  std::vector<uint8_t> bytes = MakeFlatImage(extent, sectors, seed);
  std::string name = extent.substr(extent.rfind('/') + 1);
  std::ofstream out(descriptorPath, std::ios::binary | std::ios::trunc);
  out << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\nRW "
      << sectors << " FLAT \"" << name << "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
      << ddbLines;
  out.close();
  if (!out) {
    bytes.clear();
  }
  return bytes;
}

/* length bytes of the file at offset (fewer at its end). */
inline std::vector<uint8_t> ReadFileRange(const std::string &path, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) {
    close(fd);
  }
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}
