/*
 * Sparse disks for tests of any layer: monolithic, split, stream-optimized and legacy ("COWD")
 * sparse disks, base disks or children, made with the library's own extent writer and a
 * descriptor written by code; and whole-disk reads and writes through the library's public
 * operations. The library must be initialised (DivuVov_Init) around the calls that open disks.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "divuVov.h"
#include "divuVovError.h"
#include "sparse.h"

enum class SparseTestLayout {
  kMonolithic,      /* one sparse file with its descriptor embedded */
  kSplit,           /* a descriptor file and sparse extents of extentSectors each */
  kStreamOptimized, /* one compressed, stream-optimized sparse file */
  kLegacy,          /* legacy sparse members of extentSectors each; the first is the disk */
};

struct SparseTestDisk {
  SparseTestLayout layout = SparseTestLayout::kMonolithic;
  uint64_t capacity = 0; /* sectors */
  uint64_t grainSize = 128;
  uint64_t extentSectors = 0;   /* split and legacy layouts: sectors per file (0: one file) */
  uint32_t gtesPerGT = 0;       /* entries per grain table of new sparse files (0: option) */
  bool directoryOnly = false;   /* legacy: tables are made by the first write into them */
  std::string parentPath;       /* a child of this disk (legacy: a one-file child) */
  uint32_t parentContentID = 0; /* the parent's CID; 0: read from the parent */
  uint32_t generation = 1;      /* legacy: the header's generation (its content ID) */
};

namespace sparse_test {

inline std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string WithoutExtension(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  return dot == std::string::npos || (slash != std::string::npos && dot < slash)
             ? path
             : path.substr(0, dot);
}

inline std::string Extension(const std::string &path) {
  return path.substr(WithoutExtension(path).size());
}

inline std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

inline std::string DescriptorText(const char *createType, uint32_t parentCID,
                                  const std::string &parentHint,
                                  const std::vector<std::string> &extentLines) {
  std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n";
  text += "parentCID=" + Hex(parentCID) + "\ncreateType=\"" + createType + "\"\n";
  if (!parentHint.empty()) {
    text += "parentFileNameHint=\"" + parentHint + "\"\n";
  }
  text += "\n# Extent description\n";
  for (const std::string &line : extentLines) {
    text += line + "\n";
  }
  text += "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
  return text;
}

/* The parent's current content ID, read through a read-only open. */
inline bool ParentContentID(const std::string &parentPath, uint32_t *contentID) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  if (DivuVov_IsFailure(DivuVov_OpenWithInfo(parentPath.c_str(), OPEN_RDONLY | OPEN_PARENT, nullptr,
                                             &handle, &info))) {
    return false;
  }
  *contentID = info->contentID;
  DivuVov_FreeInfo(info);
  DivuVov_Close(handle);
  return true;
}

inline std::string ErrorText(DivuVovError error) {
  return DivuVov_Err2String(error);
}

inline std::string CreateFile(const SparseExtentCreateParams &params) {
  DivuVovError error = SparseExtentCreate(&params);
  return DivuVov_IsSuccess(error)
             ? ""
             : "creating " + std::string(params.fileName) + ": " + ErrorText(error);
}

}  // namespace sparse_test

/* Member i (from 0) of a legacy sparse disk whose first member is path. */
inline std::string SparseTestLegacyMemberName(const std::string &path, int32_t member) {
  if (member == 0) {
    return path;
  }
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-%02d", member + 1);
  return sparse_test::WithoutExtension(path) + suffix + sparse_test::Extension(path);
}

/* Names of the files a split disk's extents live in. */
inline std::string SparseTestSplitExtentName(const std::string &path, uint32_t index) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-s%03u", index + 1);
  return sparse_test::WithoutExtension(path) + suffix + sparse_test::Extension(path);
}

/* Creates the disk at path (its descriptor, or its first file); "" on success, else what
 * failed. A child's parent must exist (its CID is read unless given). */
inline std::string CreateSparseTestDisk(const std::string &path, const SparseTestDisk &disk) {
  using namespace sparse_test;
  uint32_t savedGTEs = divuVovMiscOptions.numGTEsPerGT;
  struct Restore {
    uint32_t value;
    ~Restore() { divuVovMiscOptions.numGTEsPerGT = value; }
  } restore{savedGTEs};
  if (disk.gtesPerGT != 0) {
    divuVovMiscOptions.numGTEsPerGT = disk.gtesPerGT;
  }
  uint32_t parentCID = 0xffffffff;
  if (!disk.parentPath.empty()) {
    parentCID = disk.parentContentID;
    if (parentCID == 0 && !ParentContentID(disk.parentPath, &parentCID)) {
      return "cannot open the parent " + disk.parentPath;
    }
  }
  uint64_t perFile = disk.extentSectors != 0 ? disk.extentSectors : disk.capacity;
  switch (disk.layout) {
    case SparseTestLayout::kMonolithic:
    case SparseTestLayout::kStreamOptimized: {
      bool stream = disk.layout == SparseTestLayout::kStreamOptimized;
      SparseExtentCreateParams params = {};
      params.fileName = path.c_str();
      params.capacity = disk.capacity;
      params.grainSize = disk.grainSize;
      params.descriptorSectors = 20;
      params.headerMode = SPARSE_HEADER_MODE_SPARSE;
      params.streamOptimized = stream;
      params.compressAlgorithm = stream ? SPARSE_COMPRESSION_DEFLATE : SPARSE_COMPRESSION_NONE;
      std::string failed = CreateFile(params);
      if (!failed.empty()) {
        return failed;
      }
      std::string text = DescriptorText(
          stream ? "streamOptimized" : "monolithicSparse", parentCID, disk.parentPath,
          {"RW " + std::to_string(disk.capacity) + " SPARSE \"" + BaseName(path) + "\""});
      if (text.size() > params.descriptorSectors * SPARSE_SECTOR_SIZE) {
        return "descriptor too long";
      }
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(SPARSE_SECTOR_SIZE);
      file.write(text.data(), static_cast<std::streamsize>(text.size()));
      return file.good() ? "" : "writing the descriptor of " + path;
    }
    case SparseTestLayout::kSplit: {
      std::vector<std::string> lines;
      uint32_t index = 0;
      for (uint64_t at = 0; at < disk.capacity; at += perFile, index++) {
        uint64_t sectors = std::min(perFile, disk.capacity - at);
        std::string name = SparseTestSplitExtentName(path, index);
        SparseExtentCreateParams params = {};
        params.fileName = name.c_str();
        params.capacity = sectors;
        params.grainSize = disk.grainSize;
        params.headerMode = SPARSE_HEADER_MODE_SPARSE;
        std::string failed = CreateFile(params);
        if (!failed.empty()) {
          return failed;
        }
        lines.push_back("RW " + std::to_string(sectors) + " SPARSE \"" + BaseName(name) + "\"");
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << DescriptorText("twoGbMaxExtentSparse", parentCID, disk.parentPath, lines);
      return out.good() ? "" : "writing " + path;
    }
    case SparseTestLayout::kLegacy: {
      uint32_t members = static_cast<uint32_t>((disk.capacity + perFile - 1) / perFile);
      for (uint32_t member = 0; member < members; member++) {
        std::string name = SparseTestLegacyMemberName(path, static_cast<int32_t>(member));
        SparseLegacyCreateInfo legacy = {};
        legacy.isRoot = disk.parentPath.empty();
        if (!legacy.isRoot) {
          if (members != 1 || disk.parentPath.size() >= sizeof legacy.parentFileName) {
            return "a legacy child is one file naming its parent in fewer than 1024 bytes";
          }
          memcpy(legacy.parentFileName, disk.parentPath.data(), disk.parentPath.size());
          legacy.parentCapacity = disk.capacity;
          legacy.parentGeneration = parentCID;
        }
        legacy.generation = disk.generation;
        memcpy(legacy.driveType, "ide", 3);
        legacy.diskNum = member;
        legacy.numDisks = members;
        legacy.totalCylinders = static_cast<uint32_t>(disk.capacity / (16 * 63));
        legacy.totalHeads = 16;
        legacy.totalSectors = 63;
        legacy.totalCapacity = static_cast<uint32_t>(disk.capacity);
        legacy.singleCOWDiskSize = static_cast<uint32_t>(perFile);
        legacy.virtualHWVersion = 3;
        SparseExtentCreateParams params = {};
        params.fileName = name.c_str();
        params.capacity = std::min(perFile, disk.capacity - member * perFile);
        params.grainSize = disk.grainSize;
        params.headerMode = SPARSE_HEADER_MODE_LEGACY;
        params.legacy = &legacy;
        params.directoryOnly = disk.directoryOnly;
        std::string failed = CreateFile(params);
        if (!failed.empty()) {
          return failed;
        }
      }
      return "";
    }
  }
  return "unknown layout";
}

/* Writes data (whole sectors) at sector through a writable open of the disk and its parents. */
inline DivuVovError WriteSparseTestDisk(const std::string &path, uint64_t sector,
                                        const std::string &data) {
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  error = DivuVov_Write(handle, sector, data.size() / SPARSE_SECTOR_SIZE,
                        const_cast<char *>(data.data()), nullptr, nullptr);
  DivuVovError closed = DivuVov_Close(handle);
  return DivuVov_IsFailure(error) ? error : closed;
}

/* Reads numSectors at sector through a read-only open of the disk and its parents. */
inline DivuVovError ReadSparseTestDisk(const std::string &path, uint64_t sector,
                                       uint64_t numSectors, std::string *data) {
  DiskHandle *handle = nullptr;
  DivuVovError error = DivuVov_Open(path.c_str(), OPEN_RDONLY | OPEN_PARENT, nullptr, &handle);
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  data->assign(numSectors * SPARSE_SECTOR_SIZE, '\0');
  error = DivuVov_Read(handle, sector, numSectors, data->data(), nullptr, nullptr);
  DivuVovError closed = DivuVov_Close(handle);
  return DivuVov_IsFailure(error) ? error : closed;
}

/* Creates the disk and fills every grain of it, from sector 0, with bytes of a fixed seed:
 * "" on success, else what failed. A stream-optimized disk is filled in one pass of appends. */
inline std::string CreateFilledSparseTestDisk(const std::string &path, const SparseTestDisk &disk,
                                              uint32_t seed, std::string *contents = nullptr) {
  std::string failed = CreateSparseTestDisk(path, disk);
  if (!failed.empty()) {
    return failed;
  }
  std::string data(disk.capacity * SPARSE_SECTOR_SIZE, '\0');
  uint64_t state = seed;
  for (size_t at = 0; at < data.size(); at += 8) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t word = state;
    word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9ull;
    word = (word ^ (word >> 27)) * 0x94D049BB133111EBull;
    word ^= word >> 31;
    memcpy(&data[at], &word, 8);
  }
  DivuVovError error = WriteSparseTestDisk(path, 0, data);
  if (DivuVov_IsFailure(error)) {
    return "writing " + path + ": " + DivuVov_Err2String(error);
  }
  if (contents != nullptr) {
    *contents = std::move(data);
  }
  return "";
}
