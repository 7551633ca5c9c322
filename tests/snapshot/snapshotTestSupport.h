/*
 * Fixture virtual machines for the snapshot tests: configuration and snapshot-database texts
 * written from key lists, and small flat disks (a text descriptor and its extent file).
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"

/* Ordered `name = "value"` lines. */
using Keys = std::vector<std::pair<std::string, std::string>>;

inline std::string DictionaryText(const Keys &keys) {
  std::string text;
  for (const auto &[name, value] : keys) {
    text += name + " = \"" + value + "\"\n";
  }
  return text;
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline Keys With(Keys keys, const Keys &more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

/* The database keys of snapshot number (uid under parent) with one disk of the given mode. */
inline Keys SnapshotWithDisk(int number, int uid, int parent, const std::string &disk,
                             const std::string &mode = "0") {
  std::string prefix = "snapshot" + std::to_string(number) + ".";
  return {{prefix + "uid", std::to_string(uid)},
          {prefix + "parent", std::to_string(parent)},
          {prefix + "filename", "vm-Snapshot" + std::to_string(uid) + ".tavo"},
          {prefix + "numDisks", "1"},
          {prefix + "disk0.fileName", disk},
          {prefix + "disk0.node", "scsi0:0"},
          {prefix + "disk0.mode", mode}};
}

/* A VM directory: configuration, database and disks written by the test. */
class VmDirectory : public TempDir {
 public:
  std::string Write(const std::string &name, const std::string &text) const {
    std::string path = *this / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
    return path;
  }
  std::string WriteKeys(const std::string &name, const Keys &keys) const {
    return Write(name, DictionaryText(keys));
  }

  /* A one-extent flat disk "<name>" with its extent "<stem>-flat.img" beside it. */
  std::string FlatDisk(const std::string &name) const {
    std::filesystem::path descriptor(*this / name);
    std::string extent = descriptor.stem().string() + "-flat.img";
    std::filesystem::create_directories(descriptor.parent_path());
    WriteFile((descriptor.parent_path() / extent).string(), std::string(8 * 512, '\0'));
    WriteFile(descriptor.string(),
              "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
              "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
              "RW 8 FLAT \"" +
                  extent +
                  "\" 0\n\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n");
    return descriptor.string();
  }

  /* Every entry below the directory with its size and modification time. */
  std::map<std::string, std::pair<uintmax_t, int64_t>> Listing() const {
    std::map<std::string, std::pair<uintmax_t, int64_t>> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path())) {
      struct stat status {};
      lstat(entry.path().c_str(), &status);
      int64_t mtime =
          static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
      entries[entry.path().string()] = {static_cast<uintmax_t>(status.st_size), mtime};
    }
    return entries;
  }
};

/* The disk library, initialised for the test's lifetime. */
class DiskLibrary {
 public:
  DiskLibrary() { initialised_ = DivuVov_Init(); }
  ~DiskLibrary() {
    if (initialised_) {
      DivuVov_Exit();
    }
  }
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

/* The parent hint of the disk at path ("" when it has none or does not open). */
inline std::string ParentHint(const std::string &path) {
  DiskHandle *handle = nullptr;
  DivuVovInfo *info = nullptr;
  std::string hint;
  if (DivuVov_IsSuccess(
          DivuVov_OpenWithInfo(path.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle, &info))) {
    hint = info->parentFileNameHint != nullptr ? info->parentFileNameHint : "";
    DivuVov_FreeInfo(info);
    DivuVov_Close(handle);
  }
  return hint;
}

/* The configuration keys of a current VM with one SCSI disk. */
inline Keys OneDiskConfig(const std::string &disk) {
  return {{"config.version", "8"},
          {"scsi0.present", "TRUE"},
          {"scsi0:0.present", "TRUE"},
          {"scsi0:0.fileName", disk}};
}
