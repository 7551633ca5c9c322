/*
 * Test support: new disks of any create type made through the disk library's own create, and
 * the file listing that tells what a create left behind. The library must be initialised
 * (DivuVov_Init) by the caller.
 */
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "divuVov.h"

/* The words a create type may take; the defaults make a small plain disk. */
struct TestDiskOptions {
  uint32_t adapterType = DIVUVOV_ADAPTER_LSILOGIC;
  uint64_t grainSize = 0;     /* sparse kinds: 0 lets the create choose (128) */
  bool preallocate = false;   /* flat kinds: zero-filled instead of on demand */
  uint64_t maxExtentSize = 0; /* split kinds: sectors per extent, 0 for the default */
  uint32_t changeTracking = 0;
  uint8_t legacyDynamicAllocGT = 0;
  DivuVovProgressFunc progress = nullptr;
  void *progressData = nullptr;
};

/* A create record of createType for path and capacity sectors with the options' words. The record
 * points into path, which must outlive it (a temporary does not compile). */
inline DivuVovCreateParam TestDiskCreateParam(const std::string &path, uint32_t createType,
                                              uint64_t capacity,
                                              const TestDiskOptions &options = {}) {
  DivuVovCreateParam param;
  memset(&param, 0, sizeof param);
  param.adapterType = options.adapterType;
  param.createType = createType;
  param.changeTracking = options.changeTracking;
  param.fileName = path.c_str();
  param.capacity = capacity;
  switch (createType) {
    case DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE:
    case DIVUVOV_CREATETYPE_STREAM_OPTIMIZED:
    case DIVUVOV_CREATETYPE_TWOGB_SPARSE:
      param.sparse.grainSize = options.grainSize;
      param.sparse.maxExtentSize = options.maxExtentSize;
      break;
    case DIVUVOV_CREATETYPE_MONOLITHIC_FLAT:
      param.monolithicFlat.allocation =
          options.preallocate ? DIVUVOV_ALLOC_ZERO_PREALLOCATED : DIVUVOV_ALLOC_ON_DEMAND;
      break;
    case DIVUVOV_CREATETYPE_TWOGB_FLAT:
      param.twoGbFlat.preallocate = options.preallocate;
      param.twoGbFlat.maxExtentSize = options.maxExtentSize;
      break;
    case DIVUVOV_CREATETYPE_LEGACY_SPARSE:
      param.legacySparse.dynamicAllocGT = options.legacyDynamicAllocGT;
      break;
    default:
      break;
  }
  return param;
}

DivuVovCreateParam TestDiskCreateParam(std::string &&path, uint32_t createType, uint64_t capacity,
                                       const TestDiskOptions &options = {}) = delete;
/* For names that live as long as the program (string literals). */
inline DivuVovCreateParam TestDiskCreateParam(const char *path, uint32_t createType,
                                              uint64_t capacity,
                                              const TestDiskOptions &options = {}) {
  static std::vector<std::string> kept;
  kept.emplace_back(path);
  DivuVovCreateParam param = TestDiskCreateParam(kept.back(), createType, capacity, options);
  param.fileName = path;
  return param;
}

/* Creates a disk of createType at path. */
inline DivuVovError TestCreateDisk(const std::string &path, uint32_t createType, uint64_t capacity,
                                   const TestDiskOptions &options = {}) {
  DivuVovCreateParam param = TestDiskCreateParam(path, createType, capacity, options);
  return DivuVov_Create(&param, options.progress, options.progressData);
}

/* Creates a child of the disk at parentPath, of the type the library chooses for it. */
inline DivuVovError TestCreateChild(const std::string &parentPath, const std::string &childPath) {
  DiskHandle *parent = nullptr;
  DivuVovError error = DivuVov_Open(parentPath.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &parent);
  if (!DivuVov_IsSuccess(error)) {
    return error;
  }
  DivuVovCreateParam param;
  error = DivuVov_InitChildCreateParam(parent, childPath.c_str(), &param);
  if (DivuVov_IsSuccess(error)) {
    error = DivuVov_CreateChild(parent, &param, nullptr, nullptr);
  }
  DivuVov_Close(parent);
  return error;
}

/* The names in a directory, sorted, without "." and "..". */
inline std::vector<std::string> TestDirectoryNames(const std::string &directory) {
  std::vector<std::string> names;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (struct dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

/* The disk data base entry key of the disk at path, "<absent>" without one, "<cannot open>" when
 * the disk does not open. */
inline std::string TestDiskEntry(const std::string &path, const char *key) {
  DiskHandle *handle = nullptr;
  if (!DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle))) {
    return "<cannot open>";
  }
  char *value = nullptr;
  DivuVov_DBGet(handle, key, &value);
  std::string text = value != nullptr ? value : "<absent>";
  free(value);
  DivuVov_Close(handle);
  return text;
}

/* The content ID of the disk at path (0 when it does not open). */
inline uint32_t TestDiskContentID(const std::string &path) {
  DiskHandle *handle = nullptr;
  uint32_t cid = 0;
  if (DivuVov_IsSuccess(DivuVov_Open(path.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle))) {
    DivuVov_GetContentID(handle, &cid);
    DivuVov_Close(handle);
  }
  return cid;
}
