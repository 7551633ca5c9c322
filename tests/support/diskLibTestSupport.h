/*
 * Test support for the disk-library layers: a scratch directory, files of known content, and a
 * capture of the log lines written while it lives.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "divuVov.h"
#include "log.h"

/* A fresh directory under /tmp, removed with everything in it at the end of the test. */
/* The mount application's setting: no data cache, so that reads go to the extents. Call after
 * DivuVov_Init, which sets the options. */
inline void DivuVovTestDataCacheOff() {
  divuVovMiscOptions.dataCacheSectorsLow = 0;
  divuVovMiscOptions.dataCacheSectorsHigh = 0;
  divuVovMiscOptions.dataCacheReadAheadSectors = 0;
}

/* A test that reads the extents themselves: the library initialised with its data cache off, and
 * closed at the end. */
class DiskLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    DivuVovTestDataCacheOff();
  }
  void TearDown() override { DivuVov_Exit(); }
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrel-disklib-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

/* Byte i of a patterned file: differs between neighbouring sectors and within each. */
inline uint8_t PatternByte(uint64_t offset) {
  return static_cast<uint8_t>((offset * 7 + offset / 512 * 13) & 0xFF);
}

inline std::string PatternBytes(uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<char>(PatternByte(offset + i));
  }
  return bytes;
}

inline void WritePatternFile(const std::string &path, size_t length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string bytes = PatternBytes(0, length);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/* The file's bytes, read in blocks (a character at a time, a sanitizer build took seconds for
 * each disk image); empty when it cannot be opened. */
inline std::string FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) {
    bytes << in.rdbuf();
  }
  return std::move(bytes).str();
}

/* Collects every log line while it lives. One capture at a time. */
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    Log_SetCallback(Collect);
  }
  ~LogCapture() { Log_SetCallback(nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  /* Lines that contain text. */
  size_t Count(const std::string &text) const {
    size_t count = 0;
    for (const std::string &line : Lines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  bool Saw(const std::string &text) const { return Count(text) > 0; }
  const std::vector<std::string> &lines() const { return Lines(); }

 private:
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(int, const char *text) { Lines().emplace_back(text); }
};

/* Files may not grow past limit bytes while it lives, as on a full file system: a write that
 * crosses the limit is cut short or fails with EFBIG instead of raising SIGXFSZ. */
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  struct rlimit saved_ = {};
  sighandler_t previous_ = SIG_DFL;
};
