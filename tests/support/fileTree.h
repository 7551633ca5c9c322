/*
 * Test support: small directory trees written by code and read back as one comparable value
 * (each entry's relative path with its content, its link target, or a mark for a directory).
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

inline void WriteTreeFile(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadTreeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) {
    bytes << in.rdbuf();
  }
  return std::move(bytes).str();
}

/* Every entry under root: files by content, links as "-> target", directories as "<dir>". */
inline std::map<std::string, std::string> TreeSnapshot(const std::string &root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      entries[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "<dir>";
    } else {
      entries[relative] = ReadTreeFile(it->path().string());
    }
  }
  return entries;
}

/* A tree of files of several sizes, an empty directory, a nested one and a link. */
inline void MakeSampleTree(const std::string &root) {
  std::filesystem::create_directories(root + "/sub/deeper");
  std::filesystem::create_directories(root + "/empty");
  WriteTreeFile(root + "/small", "small file\n");
  WriteTreeFile(root + "/zero", "");
  WriteTreeFile(root + "/sub/big", std::string(700000, 'b') + "end");
  WriteTreeFile(root + "/sub/deeper/middle", std::string(300000, 'm'));
  std::filesystem::create_symlink("../small", root + "/sub/link");
}
