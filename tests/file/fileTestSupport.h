/*
 * Scratch directories and small file helpers for the file-layer tests.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testFiles.h"

/* A fresh directory under /tmp, removed with everything in it at the end of the test. */
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/ostrel-file-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool PathExists(const std::string &path) {
  struct stat statBuffer;
  return lstat(path.c_str(), &statBuffer) == 0;
}
