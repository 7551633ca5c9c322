/*
 * NTFS volumes for the allocation-reading tests, made by the ntfs-3g tools (mkntfs, ntfscp,
 * ntfsls, ntfstruncate, ntfscat) on a partition file, then placed behind a primary MBR entry in
 * a disk image held in memory.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "endianness.h"
#include "fsUtil.h"

extern char **environ;

namespace ntfstest {

/* Runs a program with an argument vector; its standard output goes to outPath (or nowhere). */
inline bool RunTool(const std::vector<std::string> &words, const std::string &outPath = "") {
  std::vector<char *> argv;
  std::vector<std::string> copy = words;
  for (std::string &word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* The first of the tools that is not installed, or empty. */
inline std::string MissingTool() {
  for (const char *tool : {"mkntfs", "ntfscp", "ntfsls", "ntfstruncate", "ntfscat"}) {
    if (!RunTool({"sh", "-c", std::string("command -v ") + tool})) {
      return tool;
    }
  }
  return "";
}

/* A whole file, read in one piece (large images). */
inline std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

/* Random-looking bytes that differ per seed and per position. */
inline std::string SeedBytes(uint32_t seed, size_t length) {
  std::string bytes(length, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < length; i++) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    bytes[i] = static_cast<char>(state >> 56);
  }
  return bytes;
}

class NtfsVolume {
 public:
  NtfsVolume(uint32_t startSector, uint64_t sectors, uint32_t clusterBytes)
      : start_(startSector), sectors_(sectors), clusterBytes_(clusterBytes) {}

  bool Make() {
    std::ofstream(Part(), std::ios::binary | std::ios::trunc).close();
    if (truncate(Part().c_str(), static_cast<off_t>(sectors_ * 512)) != 0) {
      return false;
    }
    return RunTool({"mkntfs", "-F", "-q", "-Q", "-s", "512", "-c", std::to_string(clusterBytes_),
                    "-p", std::to_string(start_), "-H", "16", "-S", "63", Part()});
  }

  bool Write(const std::string &name, const std::string &bytes) {
    std::string host = dir_ / "host.bin";
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    return RunTool({"ntfscp", "-f", Part(), host, name});
  }

  /* Empties a file: its clusters go back to the volume's free space. */
  bool Empty(const std::string &name) {
    std::string listing = dir_ / "ls.txt";
    if (!RunTool({"ntfsls", "-i", Part()}, listing)) {
      return false;
    }
    std::istringstream lines(ReadAll(listing));
    std::string inode;
    std::string entry;
    while (lines >> inode >> entry) {
      if (entry == name) {
        return RunTool({"ntfstruncate", Part(), inode, "0x80", "0"});
      }
    }
    return false;
  }

  /* The volume's own cluster bitmap, read by the ntfs-3g tools. */
  std::string ToolBitmap() {
    std::string out = dir_ / "bitmap.bin";
    return RunTool({"ntfscat", Part(), "$Bitmap"}, out) ? ReadAll(out) : "";
  }

  /* A disk image: primary entry slot 1 of type 7 for the volume, tail sectors after it. */
  std::vector<uint8_t> Image(uint32_t tailSectors = 64) const {
    std::string part = ReadAll(Part());
    std::vector<uint8_t> image((start_ + sectors_ + tailSectors) * 512, 0);
    uint8_t *entry = image.data() + 0x1BE + 16;
    entry[4] = 7;
    Endian_StoreLE32(entry + 8, start_);
    Endian_StoreLE32(entry + 12, static_cast<uint32_t>(sectors_));
    image[510] = 0x55;
    image[511] = 0xAA;
    memcpy(image.data() + start_ * 512, part.data(), part.size());
    return image;
  }

  uint32_t start() const { return start_; }
  uint64_t sectors() const { return sectors_; }
  uint32_t clusterBytes() const { return clusterBytes_; }

 private:
  std::string Part() const { return dir_ / "part.img"; }

  TempDir dir_;
  uint32_t start_;
  uint64_t sectors_;
  uint32_t clusterBytes_;
};

/* Reads sectors of an image in memory; a read past its end fails. */
inline bool MemReader(void *disk, uint64_t start, uint64_t count, void *buffer) {
  const std::vector<uint8_t> *image = static_cast<const std::vector<uint8_t> *>(disk);
  const uint64_t sectors = image->size() / 512;
  if (start > sectors || count > sectors - start) {
    return false;
  }
  memcpy(buffer, image->data() + start * 512, count * 512);
  return true;
}

}  // namespace ntfstest
