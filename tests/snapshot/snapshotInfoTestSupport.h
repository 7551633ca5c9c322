/*
 * Snapshot tests that reach the library's own records: the record of a VM read for update, and
 * a VM directory's files with their contents.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "snapshotInt.h"
#include "snapshotTestSupport.h"

struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

/* Regular files below path with their contents. */
inline std::map<std::string, std::string> Files(const std::string &path) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().string()] = FileBytes(entry.path().string());
    }
  }
  return files;
}

/* The VM's record read and expanded for update; NULL (and a test failure) when it does not read. */
inline InfoPtr ReadForUpdate(const std::string &configPath) {
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoGet(configPath.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READWRITE, &info);
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_SUCCESS);
  return InfoPtr(info);
}
