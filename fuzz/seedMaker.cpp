/*
 * Writes the seed inputs of every fuzz target: <folder>/<target>/seed-<n>. Each seed is first
 * run through its target, so that a seed the target refuses stops the run.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzzTarget.h"

// Goes through the registered fuzz targets, and for each one sets it up, makes its folder, builds
// its seeds, runs them and writes them out. The exit status is 2 for wrong usage, 1 when a folder
// or file cannot be made or a seed is refused, and 0 otherwise.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // An existing folder is fine, so the tool can be run again on it; mkdir makes one level only, so
  // the parent must exist.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], folder.c_str(), strerror(errno));
    return 1;
  }
  fuzz::SetUpCommon();
  int status = 0;
  for (const fuzz::Target *target : fuzz::Registry()) {
    target->setUp();
    const std::string targetFolder = folder + "/" + target->name;
    if (mkdir(targetFolder.c_str(), 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], targetFolder.c_str(), strerror(errno));
      return 1;
    }
    const std::vector<std::string> seeds = target->seeds();
    for (size_t index = 0; index < seeds.size(); index++) {
      const std::string &seed = seeds[index];
      if (!target->run(reinterpret_cast<const uint8_t *>(seed.data()), seed.size())) {
        fprintf(stderr, "%s: seed %zu of %s is refused by its target\n", argv[0], index,
                target->name);
        // A refused seed is still written and the loop goes on, so one run reports every refusal.
        status = 1;
      }
      std::ofstream out(targetFolder + "/seed-" + std::to_string(index),
                        std::ios::binary | std::ios::trunc);
      out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
      if (!out) {
        fprintf(stderr, "%s: cannot write the seeds of %s\n", argv[0], target->name);
        return 1;
      }
    }
    printf("%s: %zu seeds\n", target->name, seeds.size());
    fflush(stdout);
  }
  return status;
}
