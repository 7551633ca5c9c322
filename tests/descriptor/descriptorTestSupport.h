/*
 * Test support for descriptors: captured log lines, descriptors parsed from text, and a scratch
 * directory.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "descriptorInt.h"
#include "file.h"
#include "log.h"

/* Collects the log lines written while it lives. */
class LogCapture {
 public:
  /* The store behind Lines() is static and outlives each capture, so it is emptied first;
     otherwise Saw() could match a line logged during an earlier capture. Captures must not
     overlap: a second one would empty the first one's lines, and whichever ends first removes the
     callback for both. */
  LogCapture() {
    Lines().clear();
    Log_SetCallback(Collect);
  }
  ~LogCapture() { Log_SetCallback(nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  /* Whether any line holds the text. */
  bool Saw(const std::string &text) const {
    for (const std::string &line : Lines()) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string &line : Lines()) {
      all += line;
    }
    return all;
  }

 private:
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  /* The callback carries no user pointer, which is why it writes to a static store instead of a
     member. The level is ignored and the text is copied. */
  static void Collect(int, const char *text) { Lines().emplace_back(text); }
};

/* A descriptor parsed from text held in memory; freed with the holder. */
struct ParsedDescriptor {
  Descriptor *descriptor = nullptr;
  DivuVovError error = 0;
  ParsedDescriptor() = default;
  ParsedDescriptor(const ParsedDescriptor &) = delete;
  ParsedDescriptor &operator=(const ParsedDescriptor &) = delete;
  ~ParsedDescriptor() { DescriptorFree(descriptor); }
};

/* May be called again on the same holder: the previous descriptor is freed before the new one is
   made. The descriptor stays set even when parsing fails, so a test checks error and the
   destructor still frees it. */
inline void ParseText(ParsedDescriptor *parsed, const std::string &text,
                      const char *path = "/disks/test.plax", uint32_t openFlags = 0,
                      KeySafeUserRing *ring = nullptr) {
  DescriptorFree(parsed->descriptor);
  parsed->descriptor = DescriptorNew(path);
  parsed->error = DescriptorParseMemory(parsed->descriptor, text.data(), text.size(), openFlags,
                                        ring, nullptr, nullptr);
}

/* The composed text of a descriptor. */
inline std::string Compose(Descriptor *descriptor, DivuVovError *error) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  *error = DescriptorComposeNormal(descriptor, &buffer);
  /* Copied before the buffer is destroyed. The text comes back even when composing failed, so
     check *error before trusting it. */
  std::string text(reinterpret_cast<const char *>(buffer.data), buffer.length);
  GrowBuf_Destroy(&buffer);
  return text;
}

/* A missing key reads as "<absent>", which keeps it apart from a key whose value is empty. */
inline std::string DDBValue(const Descriptor *descriptor, const char *key) {
  char *value = DDB_Get(descriptor->ddb, key);
  std::string result = value == nullptr ? "<absent>" : value;
  free(value);
  return result;
}

/* A directory of its own under the temporary directory, removed with its contents. */
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/descriptorTest.XXXXXX";
    /* mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy. If it
       fails, path_ stays empty and the destructor deletes nothing. */
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
      path_ = buffer.data();
    }
  }
  ~ScratchDirectory() {
    if (!path_.empty()) {
      File_DeleteDirectoryTree(path_.c_str());
    }
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  const std::string &Path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
