/*
 * The flat disks the benchmarks open: a descriptor of one flat extent, and an extent file of
 * seeded random bytes.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

/* A monolithic flat disk of the given sectors over "disk-flat.plax"; headerLines (such as an
 * encrypted disk's key lines) go after the create type. */
inline std::string FlatDescriptorText(uint64_t sectors, const std::string &headerLines = "") {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n" +
         headerLines + "\n# Extent description\nRW " + std::to_string(sectors) +
         " FLAT \"disk-flat.plax\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

/* Writes size bytes (whole MiB) of random data from a fixed seed to a new file at path. */
inline void WriteRandomFile(const std::string &path, uint64_t size) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    abort();
  }
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937 generator(1);
  for (uint64_t done = 0; done < size; done += chunk.size()) {
    for (uint8_t &byte : chunk) {
      byte = static_cast<uint8_t>(generator());
    }
    if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(done)) !=
        static_cast<ssize_t>(chunk.size())) {
      abort();
    }
  }
  close(fd);
}
